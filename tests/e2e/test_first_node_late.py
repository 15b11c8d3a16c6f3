#!/usr/bin/python3
"""A node whose first node is not up yet when it starts: it says it is
offline, keeps dialling the first node with growing pauses, and joins as soon
as the first node comes up."""

import re
import time
import unittest

import halvory_bed
from halvory_bed import Bed
from test_peers import register, wait_stores

ONLINE = r"Halvory decentralized network is online"
# The longest pause between two dials of the first node.
RETRY_CAP_SECONDS = 30


class FirstNodeLate(unittest.TestCase):
    def test_second_node_joins_a_first_node_that_starts_after_it(self):
        with Bed(halvory_bed.PROGRAM, nodes=2) as bed:
            a, b = bed.nodes
            b.settings["first_node"] = a.address

            # B starts alone: its console says it is offline and why, and it
            # dials A again.
            system_b = register(b, "bob")
            unreachable = ("Halvory decentralized network is offline: the first node "
                           f"{a.address} can not be reached, trying again")
            b.wait_for_log(re.escape(unreachable), source="stdout")
            retry = r"\[Network\] Reconnect to first node " + re.escape(a.address) + "$"
            b.wait_for_log(retry)

            # A comes up; B's next dial reaches it.
            system_a = register(a, "alice")
            up = time.monotonic()
            b.wait_for_log(ONLINE, timeout=RETRY_CAP_SECONDS + 20)
            self.assertLess(time.monotonic() - up, RETRY_CAP_SECONDS + 20)
            wait_stores(a, [system_b])
            wait_stores(b, [system_a])

            # The offline line was shown once, before the online one; the
            # start line did not claim more than it knew.
            shown = b.stdout()
            self.assertEqual(shown.count(unreachable), 1)
            self.assertLess(shown.index(unreachable), shown.index("Halvory decentralized network is online"))
            self.assertGreaterEqual(len(re.findall(retry, b.log(), re.MULTILINE)), 1)

            for node in (a, b):
                self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    halvory_bed.main(deadline=180)
