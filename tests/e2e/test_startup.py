#!/usr/bin/python3
"""Start-up refusals and the reactions to stop and crash signals, on the real program."""

import os
import signal
import unittest

import halvory_bed
from halvory_bed import Bed, NOBODY

CREDENTIALS = ("--login", "alice", "--password", "correct horse")


class Refusals(unittest.TestCase):
    def test_without_root_nothing_is_written(self):
        with Bed(halvory_bed.PROGRAM) as bed:
            node = bed.nodes[0]
            node.settings = None
            node.start(*CREDENTIALS, user=NOBODY)
            self.assertEqual(node.wait_for_exit(), 1)
            out = node.stdout()
            self.assertIn("Root access required", out)
            self.assertIn("Administrator privileges needed for VPN network operations", out)
            self.assertNotIn("Write data to folder", out)
            self.assertEqual(sorted(os.listdir(node.folder)), ["run1.err", "run1.out", "veltrane"])

    def test_missing_login_or_password(self):
        cases = [
            (("--password", "x"), "Login is not set or empty. Please, use --login <login>"),
            (("--login", "alice"), "Password is not set or empty. Please, use --password <password>"),
            (("--login", "", "--password", "x"), "Login is not set or empty. Please, use --login <login>"),
            (("--login", "alice", "--password="), "Password is not set or empty. Please, use --password <password>"),
        ]
        with Bed(halvory_bed.PROGRAM) as bed:
            node = bed.nodes[0]
            for args, line in cases:
                with self.subTest(args=args):
                    node.start(*args)
                    self.assertEqual(node.wait_for_exit(), 1)
                    self.assertIn(line, node.stdout())
                    # The refusal reaches the run's new log file as well.
                    self.assertIn(f"[Info] [file:/console_startup.cpp", node.log())
                    self.assertIn(line, node.log())
                    self.assertNotIn("Preparing folders", node.log())

    def test_unknown_option_ends_in_the_parser(self):
        with Bed(halvory_bed.PROGRAM) as bed:
            node = bed.nodes[0]
            node.start(*CREDENTIALS, "--no-such-option")
            self.assertEqual(node.wait_for_exit(), 1)
            self.assertIn("Unknown option 'no-such-option'", node.stderr())
            self.assertEqual(node.log_files(), [])

            # A mode the node does not know ends the run the same way.
            for option, value, accepted in (("vpn-mode", "bogus", "exit-point, proxy"),
                                            ("dfs-mode", "weird", "full, light"),
                                            ("dag-mode", "x", "full, light")):
                with self.subTest(option=option):
                    node.start(*CREDENTIALS, f"--{option}", value)
                    self.assertEqual(node.wait_for_exit(), 1)
                    self.assertIn(f"Invalid value '{value}' for option '{option}'. Accepted values: {accepted}.",
                                  node.stderr())
                    self.assertEqual(node.log_files(), [])


class OneNodePerFolder(unittest.TestCase):
    def test_a_second_start_on_the_folder_is_refused(self):
        with Bed(halvory_bed.PROGRAM) as bed:
            node = bed.nodes[0]
            node.start(*CREDENTIALS, "--registration")
            node.wait_for_log(r"Your node successfully started")
            # A temporary file of the running node's kind: not stale while
            # the node runs.
            pending = node.path(f".settings.{node.pid}-0.tmp")
            with open(pending, "w") as file:
                file.write("being written")
            second = node.run_beside(*CREDENTIALS)
            self.assertEqual(second.returncode, 1, second.stdout[-2000:])
            line = (f"Error: the data folder {node.data} is in use by another node, process {node.pid}. "
                    "One node runs on one data folder")
            self.assertIn(line, second.stdout)
            self.assertNotIn("Preparing folders", second.stdout)
            self.assertTrue(os.path.exists(pending))
            # The refused run's log file of its own says it too; the running
            # node goes on.
            self.assertIn(line, node.log())
            self.assertTrue(node.running())
            self.assertEqual(node.stop(), 0)

            # Free again: the next start takes the folder and clears what the
            # ended node left.
            node.start(*CREDENTIALS)
            node.wait_for_log(r"Your node successfully started")
            self.assertFalse(os.path.exists(pending))
            self.assertIn("Removed a temporary file left by an interrupted write: ./.settings.", node.log())
            self.assertEqual(node.stop(), 0)


class Signals(unittest.TestCase):
    def started_node(self, bed):
        node = bed.nodes[0]
        node.start(*CREDENTIALS, "--registration")
        node.wait_for_log(r"Your node successfully started")
        return node

    def test_stop_signals_end_the_run_in_order(self):
        with Bed(halvory_bed.PROGRAM) as bed:
            for sig, description in [(signal.SIGTERM, "Terminated"), (signal.SIGINT, "Interrupt"),
                                     (signal.SIGQUIT, "Quit")]:
                with self.subTest(signal=description):
                    node = self.started_node(bed)
                    self.assertEqual(node.stop(sig), 0)
                    log = node.log()
                    self.assertIn(f"[Critical] [file:/signal_handler.cpp", log)
                    self.assertIn(f"Signal achieved:  {description}", log)
                    # Teardown ran after the loop: wrapper, then node.
                    self.assertLess(log.index("Signal achieved"), log.index("HalvoryNodeWrapper::~HalvoryNodeWrapper"))
                    self.assertLess(log.index("HalvoryNodeWrapper::~HalvoryNodeWrapper"),
                                    log.index("HalvoryNode::~HalvoryNode"))

    def test_crash_signals_end_at_once_with_status_1(self):
        with Bed(halvory_bed.PROGRAM) as bed:
            for sig, description in [(signal.SIGSEGV, "Segmentation fault"), (signal.SIGABRT, "Aborted")]:
                with self.subTest(signal=description):
                    node = self.started_node(bed)
                    self.assertEqual(node.stop(sig), 1)
                    lines = f"Catch signal:  {description}\nHere should be stacktrace!\n"
                    self.assertIn(lines, node.stdout())
                    self.assertTrue(node.log().endswith(lines))
                    # No teardown on this path.
                    self.assertNotIn("HalvoryNode::~HalvoryNode", node.log())


if __name__ == "__main__":
    halvory_bed.main(deadline=240)
