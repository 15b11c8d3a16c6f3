#!/usr/bin/python3
"""A node whose ledger folder fills up while its peers go on approving
transfers: its section writes fail with the system's reason, it knows which
sections it missed and is not Ready while it does; once space is back it
fetches them, without a restart, and ends with every approved transfer, no
gap, and a balance cache that equals a fold of its section files.

The small filesystem is a tmpfs mounted by the test under the node's data
folder (skipped where mounting is not allowed). Steps that fill and free it
are separate methods, so that other stores of the node (under other folders)
can be checked in the same run."""

import os
import subprocess
import unittest

import halvory_bed
from halvory_bed import Bed, wait_until
from test_ledger_crash import READY, acknowledged, check_stored_state, read_sections

FOUNDER_LOGIN = "founder-full"
SMALL_DISK = "4m"
TRANSFERS = 8


def mount_small_disk(node, relative, size=SMALL_DISK):
    """Mounts a tmpfs of `size` at a folder of the node's data folder; gives
    its path, or None when this machine does not allow it."""
    folder = node.path(relative)
    os.makedirs(folder, exist_ok=True)
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=755", "tmpfs", folder],
                            capture_output=True, text=True)
    if result.returncode != 0:
        return None
    return folder


def fill(folder):
    """Takes every free block of the folder's filesystem with one file."""
    path = os.path.join(folder, "filler")
    with open(path, "wb", buffering=0) as file:
        for chunk in (1 << 16, 1 << 12, 1 << 9, 1):
            try:
                while True:
                    file.write(b"\0" * chunk)
            except OSError:
                pass
    return path


def ledger_state(node):
    _, text = node.command("ledger-state")
    return dict(pair.split("=", 1) for pair in text.split())


class LedgerFullDisk(unittest.TestCase):
    def test_catches_up_after_the_disk_frees(self):
        with Bed(halvory_bed.PROGRAM, nodes=3) as bed:
            a, b, c = bed.nodes
            b.settings["first_node"] = a.address
            c.settings["first_node"] = a.address
            ledger = mount_small_disk(b, "dag")
            if ledger is None:
                self.skipTest("a tmpfs cannot be mounted under the node's data folder on this machine")
            try:
                self.run_scenario(a, b, c, ledger)
            finally:
                b.kill()
                subprocess.run(["umount", "-l", ledger], check=False)

    def run_scenario(self, a, b, c, ledger):
        a.start("--login", FOUNDER_LOGIN, "--password", "pw", driver=True, account=False)
        _, text = a.command(f"new-network {FOUNDER_LOGIN} founder-pw")
        founder = text.split("=")[1]
        a.wait_for_log(r"\[Node\] New network created")
        b.start("--login", "bob", "--password", "bob-pw", "--registration", driver=True)
        _, text = b.command("actors")
        b_main = dict(pair.split("=") for pair in text.split())["main"]
        b.wait_for_log(READY, timeout=90)
        c.start("--login", "carol", "--password", "carol-pw", "--registration", driver=True)
        c.wait_for_log(READY, timeout=90)

        def claimed():
            a.command("reward")
            return any(acknowledged(a))
        wait_until(claimed, 90, "A's reward to be approved", a.tail)

        def transfer():
            before = len(acknowledged(a))
            # The approved reward funds A once A has saved it.
            wait_until(lambda: a.command(f"transfer {founder} {b_main} 0.000001", expect_ok=None)[0], 30,
                       "A to have the funds of its reward", a.tail)
            wait_until(lambda: len(acknowledged(a)) > before, 30, "a peer's approval", a.tail)

        # The disk fills: B's writes fail with the reason, and B knows what
        # it missed.
        filler = fill(ledger)
        for _ in range(TRANSFERS):
            transfer()
        b.wait_for_log(r"Failed to (write|open) file[^\n]*: No space left on device", timeout=60)
        wait_until(lambda: ledger_state(b)["gaps"] != "", 60, "B to note the sections it missed", b.tail)
        state = ledger_state(b)
        self.assertNotEqual(state["status"], "DagStatus::Ready", state)

        # Space comes back: B catches up on its own.
        os.remove(filler)
        for _ in range(2):
            transfer()
        held = {}

        def caught_up():
            held["acknowledged"] = acknowledged(a)
            state = ledger_state(b)
            stored = {tx["hash"] for s in read_sections(b).values() for tx in s["transactions"]}
            return (state["status"] == "DagStatus::Ready" and state["gaps"] == ""
                    and held["acknowledged"] <= stored)
        wait_until(caught_up, 75, "B to catch up without a restart", b.tail)
        self.assertEqual(b.runs, 1)
        self.assertEqual(b.stop(), 0)
        check_stored_state(self, b, held["acknowledged"])
        for node in (a, c):
            self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    halvory_bed.main(deadline=300)
