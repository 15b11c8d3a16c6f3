#!/usr/bin/python3
"""A client -> proxy -> exit point chain built by three driver nodes: the
tunnels, routes, rules and firewall entries each node makes, traffic to a
target only the exit point routes to (it sees the exit point's address), the
disconnect that takes all of it down again, and a chain ended by stopping
its nodes, the exit point first, whose VPN-off announcement reaches the
others."""

import re
import signal

import halvory_bed
import unittest
from vpn_chain_bed import STANDARD, ChainBed, chain_left, chain_state, inside, wait_chain_gone


class VpnChain(unittest.TestCase):
    def test_chain_up_traffic_disconnect_and_shutdown(self):
        with ChainBed(halvory_bed.PROGRAM) as chain:
            client, proxy, exit_ = chain.client, chain.proxy, chain.exit
            chain.start_all()
            # Nothing routes to the target before the chain exists.
            self.assertEqual(chain.traffic(), "")
            chain.build_chain(12)

            state = chain_state(client)
            self.assertIn("MORVATH_VPN_12", state["links"])
            self.assertEqual(inside(client, "wg show MORVATH_VPN_12 fwmark").strip(), "0xca6c")
            for family in ("-4", "-6"):
                rules = inside(client, f"ip {family} rule show")
                self.assertIn("not from all fwmark 0xca6c lookup 51820", rules)
                self.assertIn("from all lookup main suppress_prefixlength 0", rules)
            self.assertIn("dev MORVATH_VPN_12 table 51820", state["routes"])
            self.assertIn(f"{proxy.address}:51812", inside(client, "wg show MORVATH_VPN_12 endpoints"))

            state = chain_state(proxy)
            self.assertIn("MORVATH_PROXY12", state["links"])
            self.assertEqual(len(inside(proxy, "wg show MORVATH_PROXY12 peers").split()), 2)
            self.assertEqual(inside(proxy, "wg show MORVATH_PROXY12 listen-port").strip(), "51812")
            self.assertRegex(state["rules"], r"456:\s+from all iif MORVATH_PROXY12 lookup 51812")
            self.assertIn("dev MORVATH_PROXY12 table 51812", state["routes"])
            self.assertIn(f"{exit_.address}:51900", inside(proxy, "wg show MORVATH_PROXY12 endpoints"))

            state = chain_state(exit_)
            self.assertIn("MORVATH_SERVER", state["links"])
            self.assertEqual(len(inside(exit_, "wg show MORVATH_SERVER peers").split()), 1)
            self.assertIn("100.112.0.1/32", inside(exit_, "wg show MORVATH_SERVER allowed-ips"))
            self.assertIn("101.112.0.1/32", inside(exit_, "wg show MORVATH_SERVER allowed-ips"))
            self.assertIn("-A FORWARD -i MORVATH_SERVER -o MORVATH_SERVER", state["iptables"])
            self.assertIn("-A POSTROUTING -o eth0 -j MASQUERADE", state["iptables"])
            self.assertIn("route allow in on MORVATH_SERVER out on eth0", exit_.stub_calls("ufw"))

            # Traffic leaves under the exit point's address.
            self.assertEqual(chain.traffic(), f"{exit_.address} hello")

            # The client's disconnect travels along the chain.
            self.assertIn("chain=12", client.command("disconnect")[1])
            for node in (client, proxy, exit_):
                wait_chain_gone(node, 10)
                node.wait_for_log(re.escape(STANDARD), 10)
            # The port-22 rule stays, as the exit point's hooks leave it.
            self.assertIn("sport 22 lookup main", inside(exit_, "ip rule show"))
            self.assertIn("route delete allow in on MORVATH_SERVER out on eth0", exit_.stub_calls("ufw"))
            self.assertEqual(chain.traffic(), "")

            # A new chain (the proxy still holds 12 reserved for a few
            # seconds), then the nodes stop, the exit point first: its
            # announcement reaches the others before its connections close.
            chain.build_chain(13)
            self.assertEqual(chain.traffic(), f"{exit_.address} hello")
            self.assertEqual(exit_.stop(signal.SIGTERM), 0)
            gone = re.escape(f"[Driver] country_update United States {chain.ids['exit']} false")
            for node in (client, proxy):
                node.wait_for_log(gone, 20)
            for node in (proxy, client):
                self.assertEqual(node.stop(signal.SIGTERM), 0)
            for node in (client, proxy, exit_):
                self.assertEqual(chain_left(node), [], chain_state(node))


if __name__ == "__main__":
    halvory_bed.main(330)
