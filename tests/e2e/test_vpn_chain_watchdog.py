#!/usr/bin/python3
"""The watchdog of a chain's proxy takes its tunnel down when the exit point
falls silent: three driver nodes build a client -> proxy -> exit point chain,
then the exit point and its wireguard-go are killed. Within 180 s the proxy
logs the shutdown with its next side silent and its interface, rule and
table are gone; the client, whose own tunnel no watchdog watches, keeps it
until its disconnect."""

import re

import halvory_bed
import unittest
from vpn_chain_bed import ChainBed, chain_left, chain_state, wait_chain_gone


class VpnChainWatchdog(unittest.TestCase):
    def test_silent_exit_point_ends_the_proxy_tunnel(self):
        with ChainBed(halvory_bed.PROGRAM) as chain:
            client, proxy = chain.client, chain.proxy
            chain.start_all()
            chain.build_chain(12)
            self.assertTrue(chain.kill_exit())

            proxy.wait_for_log(re.escape("[Vpn] Checker: vpn shutdown. Server status: true.  "), 180)
            wait_chain_gone(proxy, 10)
            self.assertNotIn("Checker: vpn shutdown", client.log())
            self.assertIn("MORVATH_VPN_12", chain_state(client)["links"])
            client.command("disconnect")
            wait_chain_gone(client, 10)
            self.assertEqual(chain_left(client), [])


if __name__ == "__main__":
    halvory_bed.main(330)
