#!/usr/bin/python3
"""A forged directory answer does no lasting harm: a peer plants rows in the
owner's directory on a third node before the owner's genuine row reaches it;
once the owner connects, the third node holds the owner's signed row in
their place and downloads the file from the owner. The forged answer is
packed here (python3-msgpack) and sent raw by the forger's test driver."""

import base64
import json
import os
import re
import sqlite3
import subprocess
import time
import unittest

import msgpack
import nacl.exceptions
import nacl.signing

import halvory_bed
from halvory_bed import Bed, wait_until

LISTENING = r"\[WS\] Start listening: "
FUTURE_BOUND_MS = 10 * 60 * 1000
COLUMNS = ["actor_id", "file_id", "prev_file_id", "hash", "folder", "name", "size", "created", "last_modified",
           "type", "encryption", "state", "sign"]


def b3sum(data):
    return subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True,
                          check=True).stdout.decode().split()[0]


def unb64(text):
    text = text.replace("-", "+").replace("_", "/")
    return base64.b64decode(text + "=" * (-len(text) % 4))


def start(node, name, *extra):
    node.start("--login", name, "--password", name + " pw", *extra, driver=True)
    node.wait_for_log(LISTENING)
    system, main = re.findall(r"[0-9a-f]{40}", node.command("actors")[1])
    node.command("watch-downloads")
    return system, main


def rows(node, owner):
    """The owner's directory table of the node: file id -> row (a dict). An
    empty prev_file_id and none read alike, as they hash alike."""
    if not os.path.exists(node.path("dfs", owner, ".dir")):
        return {}
    try:
        found = node.query(os.path.join("dfs", owner, ".dir"),
                           f"SELECT {', '.join(COLUMNS)} FROM Files".replace("prev_file_id",
                                                                             "coalesce(prev_file_id, '')", 1))
    except sqlite3.OperationalError as error:
        if "no such table" not in str(error):
            raise
        return {}  # the node has made the file, not yet its tables
    return {row[1]: dict(zip(COLUMNS, row)) for row in found}


def trust(node, owner):
    return node.query(os.path.join("dfs", owner, ".dir"), "SELECT file_id, signed_hash FROM Trust")


def verifies(owner, row, key):
    """The row's hash text assembled here, hashed by b3sum, and its signature
    checked by PyNaCl."""
    text = (owner + row["actor_id"] + row["file_id"] + (row["prev_file_id"] or "") + row["hash"] +
            (row["folder"] or "") + row["name"])
    if row["type"] != 30:
        text += str(row["size"])
    text += str(row["created"])
    if row["type"] != 30:
        text += str(row["last_modified"])
    text += str(row["type"]) + str(row["encryption"])
    if row["state"] == 0:
        text += "removed"
    try:
        nacl.signing.VerifyKey(key).verify(b3sum(text.encode()).encode(), unb64(row["sign"]))
        return True
    except nacl.exceptions.BadSignatureError:
        return False


def packed_row(row):
    """A Files row as the MessagePack array of a DirRow."""
    return [row["actor_id"], row["file_id"], row["prev_file_id"], row["hash"], row["folder"], row["name"],
            row["size"], row["created"], row["last_modified"], row["type"], bool(row["encryption"]), row["state"],
            row["sign"]]


class DfsForgedAnswer(unittest.TestCase):
    def test_the_owners_row_replaces_what_a_forged_answer_planted(self):
        with Bed(halvory_bed.PROGRAM, nodes=3, tmpfs="40g") as bed:
            o, f, c = bed.nodes
            # The owner stores a file while alone.
            system_o, _ = start(o, "owner", "--registration")
            data = os.urandom(300_000)
            path = os.path.join(o.folder, "genuine.bin")
            with open(path, "wb") as file:
                file.write(data)
            text = o.command(f"store {system_o} {system_o} {path} docs genuine.bin plain")[1]
            file_id = re.search(r"file_id=([0-9a-f]{64})", text).group(1)
            genuine = rows(o, system_o)[file_id]
            with open(o.path("actors", system_o[-2:], system_o)) as file:
                key_o = unb64(json.load(file)[2])
            self.assertTrue(verifies(system_o, genuine, key_o))
            self.assertEqual(o.stop(), 0)

            # C joins through the forger F, which never met the owner.
            system_f, _ = start(f, "forger", "--registration")
            c.settings["first_node"] = f.address
            start(c, "carol", "--registration")
            wait_until(lambda: os.path.exists(c.path("actors", system_f[-2:], system_f)), 40,
                       "C to store F's system actor", c.tail)

            # F's answer for the owner's directory: an unsigned vector row in
            # every unique place of the genuine row and newer than it, an
            # unsigned collection row, and a row dated a day ahead.
            now = int(time.time() * 1000)
            junk = bytes([0x5a]) * 64
            planted = dict(genuine, actor_id=system_f, type=30, hash="e" * 64, size=4_600_000_000_000_000_000,
                           last_modified=genuine["last_modified"] + 1000, state=2, sign=junk)
            collection = dict(planted, file_id="c" * 64, prev_file_id="c" * 64, name="c", type=20)
            ahead = dict(planted, file_id="d" * 64, prev_file_id="d" * 64, name="d",
                         last_modified=now + 24 * 3600 * 1000)
            payload = msgpack.packb([[system_o, [packed_row(r) for r in (planted, collection, ahead)]]],
                                    use_bin_type=True)
            identifier_c = c.stored_settings()["network_identifier"]
            f.command(f"send-dir-rows {identifier_c} {payload.hex()}")
            wait_until(lambda: file_id in rows(c, system_o), 30, "C to take the planted row in", c.tail)
            held = rows(c, system_o)
            self.assertEqual(set(held), {file_id})
            self.assertEqual(held[file_id]["actor_id"], system_f)
            self.assertEqual(trust(c, system_o), [(file_id, None)])  # provisional
            self.assertEqual(c.query(os.path.join("dfs", ".dirs"), "SELECT * FROM Dirs WHERE actor_id = ?",
                                     (system_o,)), [])

            # The owner joins C: its signed row takes the planted row's place
            # and the file comes from the owner, the only node that holds it.
            o.settings["first_node"] = c.address
            start(o, "owner")
            c.wait_for_log(rf"\[Driver\] downloaded {system_o} {file_id} \d+", timeout=90)
            got = rows(c, system_o)
            self.assertNotIn("c" * 64, got)
            self.assertNotIn("d" * 64, got)
            self.assertEqual(dict(got[file_id], state=genuine["state"]), genuine)
            self.assertEqual(got[file_id]["state"], 2)
            self.assertTrue(verifies(system_o, got[file_id], key_o))
            self.assertEqual(trust(c, system_o), [])
            with open(c.path("dfs", system_o, file_id), "rb") as file:
                self.assertEqual(b3sum(file.read()), genuine["hash"])
            # F may fetch the file from C once C holds the signed row; what
            # it holds then is the genuine content.
            held_by_f = f.path("dfs", system_o, file_id)
            if os.path.exists(held_by_f):
                with open(held_by_f, "rb") as file:
                    self.assertEqual(b3sum(file.read()), genuine["hash"])
            # No directory time lies ahead of the clock on C.
            latest = c.query(os.path.join("dfs", ".dirs"), "SELECT MAX(last_modified) FROM Dirs")[0][0]
            self.assertLessEqual(latest, int(time.time() * 1000) + FUTURE_BOUND_MS)
            # The owner's own row was not touched by what C passed on.
            self.assertEqual(rows(o, system_o)[file_id], genuine)

            for node in (o, f, c):
                self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    halvory_bed.main(deadline=300)
