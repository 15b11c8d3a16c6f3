#!/usr/bin/python3
"""An exit point serving one client through a client -> proxy -> exit point
chain is asked by a peer (the proxy node, over its own connection) for a
second chain whose CONNECTION Request carries no requester addresses. The
exit point refuses it before building anything: its shared interface keeps
the client's peer, its firewall entries stay and the client's TCP through
the chain still flows. A later request with a proper address becomes a
second peer of the same interface, and the client's traffic flows on."""

import re

import halvory_bed
import unittest
from vpn_chain_bed import ChainBed, chain_left, chain_state, inside, wait_chain_gone

REFUSED = "[VPN] VPN SERVER not connected"
BROKEN = "[VPN] VPNConnectorManager::setServer exception"


class VpnChainHostile(unittest.TestCase):
    def test_request_without_addresses_leaves_the_exit_point_serving(self):
        with ChainBed(halvory_bed.PROGRAM) as chain:
            client, exit_ = chain.client, chain.exit
            chain.start_all()
            chain.build_chain(12)
            self.assertEqual(chain.traffic(), f"{exit_.address} hello")
            served = inside(exit_, "wg show MORVATH_SERVER peers").split()
            self.assertEqual(len(served), 1)

            start = len(exit_.log())
            handshake = chain.forge_connection(20, "-")
            # The exit point matched the forged chain and answered it one way
            # or the other.
            outcome = halvory_bed.wait_until(
                lambda: re.search(f"{re.escape(REFUSED)}|{re.escape(BROKEN)}", exit_.log()[start:]), 30,
                "the exit point's answer to the forged request", exit_.tail)
            self.assertEqual(outcome.group(0), REFUSED, exit_.tail())
            self.assertIn(f"[VPN] MUTEX 11 20 {handshake}", exit_.log()[start:])

            state = chain_state(exit_)
            self.assertIn("MORVATH_SERVER", state["links"])
            self.assertEqual(inside(exit_, "wg show MORVATH_SERVER peers").split(), served)
            self.assertIn("100.112.0.1/32", inside(exit_, "wg show MORVATH_SERVER allowed-ips"))
            self.assertIn("-A FORWARD -i MORVATH_SERVER -o MORVATH_SERVER", state["iptables"])
            self.assertIn("-A POSTROUTING -o eth0 -j MASQUERADE", state["iptables"])
            self.assertNotIn("route delete allow in on MORVATH_SERVER", exit_.stub_calls("ufw"))
            self.assertEqual(chain.traffic(), f"{exit_.address} hello")

            # The exit point goes on serving: a proper request is one more
            # peer of the same interface, and the first client is still there.
            chain.forge_connection(21, "100.121.0.1")
            halvory_bed.wait_until(
                lambda: len(inside(exit_, "wg show MORVATH_SERVER peers").split()) == 2, 30,
                "the second peer on the exit point", exit_.tail)
            self.assertIn("100.121.0.1/32", inside(exit_, "wg show MORVATH_SERVER allowed-ips"))
            self.assertEqual(chain.traffic(), f"{exit_.address} hello")

            client.command("disconnect")
            for node in (client, chain.proxy):
                wait_chain_gone(node, 10)
            for node in (client, chain.proxy, exit_):
                self.assertEqual(node.stop(), 0)
            for node in (client, chain.proxy):
                self.assertEqual(chain_left(node), [], chain_state(node))


if __name__ == "__main__":
    halvory_bed.main(330)
