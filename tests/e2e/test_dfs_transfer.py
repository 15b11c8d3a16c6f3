#!/usr/bin/python3
"""File contents between nodes: a stored file reaches a peer in fragments and
is checked against its signed row, travels on hop by hop, crafted fragments
change nothing, a holder serving other bytes is dropped for an honest one,
and a small node keeps rows it has no room for."""

import os
import re
import subprocess
import time
import unittest

import halvory_bed
from halvory_bed import Bed, wait_until

LISTENING = r"\[WS\] Start listening: "
FAILED = "[Fragment] Ooops, something wrong. File not downloaded"


def b3sum(data):
    return subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True,
                          check=True).stdout.decode().split()[0]


def start(node, name, *extra):
    """Starts the driver logged in as name (extra: "--registration" the
    first time); the node's system and main actors."""
    node.start("--login", name, "--password", name + " pw", *extra, driver=True)
    node.wait_for_log(LISTENING)
    system, main = re.findall(r"[0-9a-f]{40}", node.command("actors")[1])
    node.command("watch-downloads")
    return system, main


def row(node, owner, file_id):
    """(state, hash, size) of the file's row on the node, or None."""
    path = node.path("dfs", owner, ".dir")
    if not os.path.exists(path):
        return None
    found = node.query(os.path.join("dfs", owner, ".dir"), "SELECT state, hash, size FROM Files WHERE file_id = ?",
                       (file_id,))
    return tuple(found[0]) if found else None


def content(node, owner, file_id):
    path = node.path("dfs", owner, file_id)
    if not os.path.exists(path):
        return None
    with open(path, "rb") as file:
        return file.read()


def store(node, owner, author, path, name):
    ok, text = node.command(f"store {owner} {author} {path} - {name} plain", expect_ok=None)
    match = re.search(r"file_id=([0-9a-f]{64})", text or "")
    return ok, (match.group(1) if match else text)


def write(node, name, data):
    path = os.path.join(node.folder, name)
    with open(path, "wb") as file:
        file.write(data)
    return path


def partial_files(node):
    found = []
    for folder, _, names in os.walk(node.path("dfs")):
        found += [os.path.join(folder, n) for n in names if n.endswith(".partial")]
    return found


class DfsTransfer(unittest.TestCase):
    def test_files_travel_checked_hop_by_hop(self):
        with Bed(halvory_bed.PROGRAM, nodes=4, tmpfs="40g") as bed:
            a, b, c, r = bed.nodes
            b.settings["first_node"] = a.address
            system_a, _ = start(a, "alice", "--registration")
            system_b, _ = start(b, "bob", "--registration")
            wait_until(lambda: os.path.exists(b.path("actors", system_a[-2:], system_a)), 40,
                       "B to store A's system actor", b.tail)

            # (1) A stores a file; B records its row and downloads it.
            data = os.urandom(1_000_000)
            ok, file_id = store(a, system_a, system_a, write(a, "one.bin", data), "one.bin")
            self.assertTrue(ok, file_id)
            b.wait_for_log(rf"\[Driver\] downloaded {system_a} {file_id} \d+", timeout=60)
            self.assertEqual(row(b, system_a, file_id), (2, b3sum(data), 1_000_000))
            self.assertEqual(b3sum(content(b, system_a, file_id)), b3sum(data))
            self.assertEqual(partial_files(b), [])

            # (2) A stops; C joins through B and downloads from B.
            a.stop()
            c.settings["first_node"] = b.address
            start(c, "carol", "--registration")
            c.wait_for_log(rf"\[Driver\] downloaded {system_a} {file_id} \d+", timeout=90)
            self.assertEqual(b3sum(content(c, system_a, file_id)), b3sum(data))
            self.assertEqual(row(c, system_a, file_id)[0], 2)
            c.stop()

            # (3) Rogue R joins B: crafted fragments of a file B holds change
            # nothing.
            r.settings["first_node"] = b.address
            system_r, _ = start(r, "rogue", "--registration")
            r.wait_for_log(r"\[WS\] Start sync")
            for offset in (0, 10**12):
                r.command(f"forge-fragment {system_a} {file_id} {offset}")
            r.command(f"forge-fragment {system_a} {'e' * 64} 0")
            time.sleep(2)
            b.stop()
            self.assertEqual(b3sum(content(b, system_a, file_id)), b3sum(data))
            self.assertEqual(row(b, system_a, file_id)[0], 2)
            self.assertEqual(partial_files(b), [])

            # R stores a file of three fragments; A fetches it from R while
            # R's copy is good; then R's copy is overwritten with other bytes.
            good = os.urandom(600_000)
            ok, bad_id = store(r, system_r, system_r, write(r, "bad.bin", good), "bad.bin")
            self.assertTrue(ok, bad_id)
            a.settings["first_node"] = r.address
            start(a, "alice")
            a.wait_for_log(rf"\[Driver\] downloaded {system_r} {bad_id} \d+", timeout=90)
            self.assertEqual(b3sum(content(a, system_r, bad_id)), b3sum(good))
            a.stop()
            other = os.urandom(600_000)
            with open(r.path("dfs", system_r, bad_id), "wb") as file:
                file.write(other)

            # B joins through R, fetches R's bytes and fails the check; R also
            # reports the bad bytes' hash. Once A joins, B completes from A.
            b.settings["first_node"] = r.address
            start(b, "bob")
            b.wait_for_log(re.escape(FAILED), timeout=90)
            r.command(f"forge-state {system_r} {bad_id} {b3sum(other)}")
            self.assertEqual(partial_files(b), [])
            self.assertIsNone(content(b, system_r, bad_id))
            self.assertEqual(row(b, system_r, bad_id)[0], 1)
            a.settings["first_node"] = b.address
            start(a, "alice")
            b.wait_for_log(rf"\[Driver\] downloaded {system_r} {bad_id} \d+", timeout=90)
            self.assertEqual(b3sum(content(b, system_r, bad_id)), b3sum(good))
            self.assertEqual(row(b, system_r, bad_id), (2, b3sum(good), 600_000))
            # R was not asked again: its bytes failed one check only.
            self.assertEqual(b.log().count(FAILED), 1)
            self.assertEqual(b3sum(content(b, system_a, file_id)), b3sum(data))
            self.assertEqual(partial_files(b), [])
            held = sum(os.path.getsize(b.path("dfs", o, f)) for o, f in
                       ((system_a, file_id), (system_r, bad_id)))
            stored = sum(os.path.getsize(os.path.join(folder, n)) for folder, _, names in os.walk(b.path("dfs"))
                         for n in names if re.fullmatch(r"[0-9a-f]{64}", n))
            self.assertEqual(stored, held)

    def test_a_small_node_keeps_rows_it_has_no_room_for(self):
        with Bed(halvory_bed.PROGRAM, nodes=1, tmpfs="40g") as bed:
            a = bed.nodes[0]
            # Room for the two programs and about 96 MiB more: Light by the
            # disk rule.
            programs = os.path.getsize(halvory_bed.PROGRAM) + os.path.getsize(halvory_bed.DRIVER)
            small = bed.add_node(tmpfs=f"{(programs >> 20) + 96}m")
            small.settings["first_node"] = a.address
            system_a, main_a = start(a, "alice", "--registration")
            _, main_s = start(small, "sam", "--registration")
            small.wait_for_log(r"Dfs Mode: Light")
            wait_until(lambda: os.path.exists(a.path("dfs", main_s)), 40, "A to know the small node's main actor",
                       a.tail)
            wait_until(lambda: os.path.exists(small.path("actors", main_a[-2:], main_a)), 40,
                       "the small node to know A's main actor", small.tail)

            # Into the small node's main directory (a priority actor there),
            # a file larger than its free space: kept Known, nothing written.
            room = os.statvfs(small.folder)
            large = os.urandom(room.f_bavail * room.f_frsize + (8 << 20))
            ok, large_id = store(a, main_s, main_a, write(a, "large.bin", large), "large.bin")
            self.assertTrue(ok, large_id)
            small.wait_for_log(rf"\[Dfs\] File {main_s}/{large_id} of {len(large)} bytes does not fit the storage")
            # A file of A's own directory is not fetched at all (Light).
            ok, own_id = store(a, system_a, system_a, write(a, "own.bin", os.urandom(3000)), "own.bin")
            self.assertTrue(ok, own_id)
            wait_until(lambda: row(small, system_a, own_id) is not None, 30, "the small node to record A's row",
                       small.tail)
            wait_until(lambda: row(small, main_s, large_id) is not None, 30, "the small node's row", small.tail)
            self.assertEqual(row(small, main_s, large_id)[0], 1)
            self.assertEqual(row(small, system_a, own_id)[0], 1)
            self.assertIsNone(content(small, main_s, large_id))
            self.assertIsNone(content(small, system_a, own_id))
            self.assertEqual(partial_files(small), [])
            self.assertNotIn(f"{system_a}/{own_id} of", small.log())

            # A local store larger than the free space is refused.
            path = os.path.join(a.folder, "large.bin")
            ok, text = small.command(f"store {main_s} {main_s} {path} - big.bin plain", expect_ok=False)
            self.assertFalse(ok)
            self.assertRegex(text, r"StorageFull|\b4\b")


if __name__ == "__main__":
    halvory_bed.main(deadline=380)
