#!/usr/bin/python3
"""The test driver: commands reach a running node through its control FIFO."""

import os
import re
import unittest

import halvory_bed
from halvory_bed import Bed

CREDENTIALS = ("--login", "alice", "--password", "correct horse")


class Driver(unittest.TestCase):
    def test_commands_reach_the_running_node(self):
        with Bed(halvory_bed.PROGRAM) as bed:
            node = bed.nodes[0]
            # A line sent before the node reads the FIFO waits in the pipe.
            node.start(*CREDENTIALS, "--registration", driver=True)
            ok, text = node.command("actors")
            self.assertTrue(ok)
            self.assertRegex(text, r"^system=[0-9a-f]{40} main=[0-9a-f]{40}$")
            system, main = re.findall(r"[0-9a-f]{40}", text)
            self.assertNotEqual(system, main)
            self.assertTrue(os.path.exists(node.path("profiles", f"{system}.profile")))

            self.assertEqual(node.command("no-such-command", expect_ok=False), (False, "unknown command"))
            self.assertEqual(node.command("actors extra words")[0], True)
            self.assertEqual(node.stop(), 0)
            # The shipped program takes no driver option.
            node.start(*CREDENTIALS, "--driver-fifo", node.fifo)
            self.assertEqual(node.wait_for_exit(), 1)
            self.assertIn("Unknown option 'driver-fifo'", node.stderr())

    def test_a_node_can_start_without_its_account(self):
        with Bed(halvory_bed.PROGRAM) as bed:
            node = bed.nodes[0]
            node.start(*CREDENTIALS, driver=True, account=False)
            self.assertEqual(node.command("actors", expect_ok=False), (False, "no profile"))
            self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    halvory_bed.main(deadline=200)
