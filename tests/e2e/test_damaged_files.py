#!/usr/bin/python3
"""Damaged files of a stopped node: each case damages a copy of one registered
node's data folder, starts the node on it, and checks that it either repairs
the damage and logs in, or refuses to start with a message naming the file
and a non-zero status, leaving the file as it was.

To add a case, add a row to CASES: a damage function (it gets the node and
changes files below node.data), whether the node repairs or refuses, the
message expected in the run's log, and optionally a check of the files
afterwards. Every row starts from the same pristine folder, made once by
registering a node and stopping it cleanly.
"""

import os
import re
import shutil
import unittest
from dataclasses import dataclass
from typing import Callable, Optional

import halvory_bed
from halvory_bed import Bed

CREDENTIALS = ("--login", "gwen", "--password", "pa ss")
LOGGED_IN = r"Login successfully$"
REPAIRS = "repairs"
REFUSES = "refuses"
# A process id no node of the bed has: the writer of a temporary file that
# a kill left behind.
DEAD_WRITER = 4194000
DFS_GARBAGE = b"\x13 not a database \x13" * 300
KNOWN = 1


@dataclass
class Case:
    name: str
    damage: Callable
    outcome: str
    # Regular expression expected in the run's log (for a refusal, also on
    # standard output, where the user sees it).
    message: str
    check: Optional[Callable] = None


def read(path):
    with open(path, "rb") as file:
        return file.read()


def write(path, data):
    with open(path, "wb") as file:
        file.write(data)


def profile_id(node):
    names = [name for name in os.listdir(node.path("profiles")) if re.fullmatch(r"[0-9a-f]{40}\.profile", name)]
    assert len(names) == 1, names
    return names[0][:-len(".profile")]


def profile_file(node):
    return node.path("profiles", profile_id(node) + ".profile")


# --- damage ---

def settings_truncated(node):
    path = node.path(".settings")
    write(path, read(path)[:25])


def settings_emptied(node):
    write(node.path(".settings"), b"")


def list_emptied(node):
    write(node.path("profiles", "profiles"), b"")


def list_garbage(node):
    write(node.path("profiles", "profiles"), b"\x00\x13[\"garbage")


def list_removed(node):
    os.remove(node.path("profiles", "profiles"))


def list_and_profile_emptied(node):
    list_garbage(node)
    write(profile_file(node), b"")


def list_garbage_no_profile(node):
    list_garbage(node)
    os.remove(profile_file(node))


def profile_truncated(node):
    path = profile_file(node)
    write(path, read(path)[:40])


def profile_removed(node):
    os.remove(profile_file(node))


def temporaries_left(node):
    """What a kill during whole-file replaces leaves: a temporary beside the
    settings, the profile list, the ledger's range file and an actor file."""
    actor_folder = next(os.path.join(node.path("actors"), name) for name in sorted(os.listdir(node.path("actors")))
                        if os.path.isdir(node.path("actors", name)))
    actor = sorted(os.listdir(actor_folder))[0]
    node.temporaries = [node.path(f"..settings.{DEAD_WRITER}-0.tmp"),
                        node.path("profiles", f".profiles.{DEAD_WRITER}-1.tmp"),
                        node.path("dag", f".range.{DEAD_WRITER}-2.tmp"),
                        os.path.join(actor_folder, f".{actor}.{DEAD_WRITER}-3.tmp")]
    for path in node.temporaries:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        write(path, b"{\"partial")


def directory_garbled(node):
    """The directory database of the actor that owns the stored collection."""
    owner, _ = node.collection
    write(node.path("dfs", owner, ".dir"), DFS_GARBAGE)


def collection_data_truncated(node):
    owner, file_id = node.collection
    path = node.path("dfs", owner, file_id)
    write(path, read(path)[:4096])


def collection_history_emptied(node):
    owner, file_id = node.collection
    write(node.path("dfs", owner, file_id + ".collection"), b"")


# --- checks (test, node, pristine folder) ---

def kept_with_copy(test, node, pristine, damaged):
    """The settings file is as it was damaged, and a copy lies beside it."""
    test.assertEqual(read(node.path(".settings")), damaged)
    test.assertEqual(read(node.path(".settings.damaged")), damaged)


def list_as_before(test, node, pristine, damaged):
    test.assertEqual(read(node.path("profiles", "profiles")), read(os.path.join(pristine, "profiles", "profiles")))


def garbage_kept(test, node, pristine, damaged):
    list_as_before(test, node, pristine, damaged)
    backups = [name for name in os.listdir(node.path("profiles")) if name.startswith("profiles.")]
    test.assertEqual(len(backups), 1, backups)
    test.assertEqual(read(node.path("profiles", backups[0])), b"\x00\x13[\"garbage")


def temporaries_gone(test, node, pristine, damaged):
    for path in node.temporaries:
        test.assertFalse(os.path.exists(path), path)


def profile_kept(test, node, pristine, damaged):
    test.assertEqual(read(profile_file(node)), read(os.path.join(pristine, "profiles", profile_id(node) + ".profile"))[:40])


def directory_kept_aside(test, node, pristine, damaged):
    """The damaged copy is kept; a new, sound directory table took its place
    (its rows come back from peers)."""
    owner, _ = node.collection
    test.assertEqual(read(node.path("dfs", owner, ".dir.damaged")), DFS_GARBAGE)
    test.assertEqual(node.query(os.path.join("dfs", owner, ".dir"), "SELECT count(*) FROM Files"), [(0,)])


def collection_waits_for_content(name, pristine_bytes):
    """The damaged database is kept aside as it was, and the collection's
    row waits for its content (Known) so that its holders are asked for it."""
    def check(test, node, pristine, damaged):
        owner, file_id = node.collection
        path = os.path.join("dfs", owner, file_id + name)
        test.assertEqual(read(node.path(path + ".damaged")), pristine_bytes(os.path.join(pristine, path)))
        test.assertEqual(node.query(os.path.join("dfs", owner, ".dir"),
                                    "SELECT state FROM Files WHERE file_id = ?", (file_id,)), [(KNOWN,)])
    return check


CASES = [
    Case("settings truncated", settings_truncated, REFUSES,
         r"Error: the settings file \S*/\.settings is damaged \(not settings JSON", kept_with_copy),
    Case("settings emptied", settings_emptied, REFUSES,
         r"Error: the settings file \S*/\.settings is damaged \(the file is empty\)", kept_with_copy),
    Case("profile list emptied", list_emptied, REPAIRS,
         r"The profile list profiles/profiles is empty: rebuilt it from the profile files", list_as_before),
    Case("profile list garbage", list_garbage, REPAIRS,
         r"The profile list profiles/profiles is damaged: rebuilt it from the profile files", garbage_kept),
    Case("profile list removed", list_removed, REPAIRS,
         r"The profile list profiles/profiles is missing: rebuilt it", list_as_before),
    Case("profile list garbage, no profile file", list_garbage_no_profile, REFUSES,
         r"Error: the profile list profiles/profiles cannot be used"),
    Case("profile list garbage, profile emptied", list_and_profile_emptied, REFUSES,
         r"Error: the profile file profiles/[0-9a-f]{40}\.profile is damaged: the file is empty"),
    Case("profile truncated", profile_truncated, REFUSES,
         r"Error: the profile file profiles/[0-9a-f]{40}\.profile is damaged: not a seed profile", profile_kept),
    Case("profile removed", profile_removed, REFUSES,
         r"Error: the profile file profiles/[0-9a-f]{40}\.profile is damaged: the file is missing"),
    Case("temporary files left by a kill", temporaries_left, REPAIRS,
         r"Removed a temporary file left by an interrupted write: \./actors/", temporaries_gone),
    Case("DFS directory garbled", directory_garbled, REPAIRS,
         r"The directory database dfs/[0-9a-f]{40}/\.dir is damaged \(not an SQLite database\): kept as "
         r"dfs/[0-9a-f]{40}/\.dir\.damaged", directory_kept_aside),
    Case("collection data truncated", collection_data_truncated, REPAIRS,
         r"The data database dfs/[0-9a-f]{40}/[0-9a-f]{64} of collection \S+ is damaged \(the file is truncated: "
         r"4096 of \d+ bytes\): kept as dfs/[0-9a-f]{40}/[0-9a-f]{64}\.damaged",
         collection_waits_for_content("", lambda path: read(path)[:4096])),
    Case("collection history emptied", collection_history_emptied, REPAIRS,
         r"The history database dfs/[0-9a-f]{40}/[0-9a-f]{64}\.collection of collection \S+ is damaged \(the file "
         r"is empty\): kept as dfs/[0-9a-f]{40}/[0-9a-f]{64}\.collection\.damaged",
         collection_waits_for_content(".collection", lambda path: b"")),
]


class DamagedFiles(unittest.TestCase):
    def test_each_damage_repairs_or_refuses(self):
        with Bed(halvory_bed.PROGRAM) as bed:
            node = bed.nodes[0]
            node.start(*CREDENTIALS, "--registration", driver=True)
            node.wait_for_log(r"Your node successfully started")
            # A collection with two rows, for the cases of damaged DFS
            # databases.
            system = re.findall(r"[0-9a-f]{40}", node.command("actors")[1])[0]
            template = re.search(r"file_id=(\S+)", node.command(
                f"store-template {system} Notes plain id:0 timestamp:0 text:5")[1]).group(1)
            collection = re.search(r"file_id=(\S+)", node.command(
                f"store-collection {system} {system} notes {system} {template}")[1]).group(1)
            for text in ("first", "second"):
                node.command(f"collection-add {system} {collection} text={text}")
            node.collection = (system, collection)
            self.assertEqual(node.stop(), 0)
            # From here on the folder's own settings are used as they are.
            node.settings = None
            pristine = os.path.join(bed.folder, "pristine")
            shutil.copytree(node.data, pristine, symlinks=True)

            for case in CASES:
                with self.subTest(case=case.name):
                    shutil.rmtree(node.data)
                    shutil.copytree(pristine, node.data, symlinks=True)
                    case.damage(node)
                    damaged = read(node.path(".settings")) if os.path.exists(node.path(".settings")) else None
                    node.start(*CREDENTIALS)
                    if case.outcome == REPAIRS:
                        node.wait_for_log(case.message)
                        node.wait_for_log(LOGGED_IN)
                        self.assertEqual(node.stop(), 0)
                    else:
                        self.assertEqual(node.wait_for_exit(), 1, node.tail())
                        self.assertRegex(node.log(), case.message)
                        self.assertRegex(node.stdout(), case.message)
                        self.assertNotIn("Incorrect login or password", node.log())
                        self.assertNotIn("No profile files found", node.log())
                    if case.check:
                        case.check(self, node, pristine, damaged)


if __name__ == "__main__":
    halvory_bed.main(deadline=300)
