#!/usr/bin/python3
"""Stored files spread between nodes: a node stores files, its peer records
their signed rows and passes the announcements on, forgeries stay where they
arrive, the owner's removal becomes a verified tombstone everywhere, and a
node that joins late receives every row from its first peer."""

import base64
import json
import os
import re
import sqlite3
import subprocess
import unittest

import nacl.exceptions
import nacl.signing

import halvory_bed
from halvory_bed import Bed, wait_until

LISTENING = r"\[WS\] Start listening: "
STORE_FILE = 50
REMOVE_FILE = 62


def b3sum(data):
    return subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True,
                          check=True).stdout.decode().split()[0]


def unb64(text):
    text = text.replace("-", "+").replace("_", "/")
    return base64.b64decode(text + "=" * (-len(text) % 4))


def start(node, name, *extra):
    node.start("--login", name, "--password", name + " pw", "--registration", *extra, driver=True)
    node.wait_for_log(LISTENING)
    system, main = re.findall(r"[0-9a-f]{40}", node.command("actors")[1])
    return system, main


def public_key(node, actor):
    """The actor's public key as the node's actor directory stores it."""
    with open(node.path("actors", actor[-2:], actor)) as file:
        return unb64(json.load(file)[2])


def rows(node, owner):
    """The owner's directory table of the node: file id -> row (a dict)."""
    path = node.path("dfs", owner, ".dir")
    if not os.path.exists(path):
        return {}
    columns = ["file_id", "prev_file_id", "actor_id", "hash", "folder", "name", "size", "created",
               "last_modified", "type", "encryption", "state", "sign"]
    # An empty prev_file_id and none hash and read alike.
    try:
        found = node.query(os.path.join("dfs", owner, ".dir"),
                           f"SELECT {', '.join(columns)} FROM Files".replace("prev_file_id",
                                                                             "coalesce(prev_file_id, '')", 1))
    except sqlite3.OperationalError as error:
        if "no such table" not in str(error):
            raise
        return {}  # the node has made the file, not yet its table
    return {row[0]: dict(zip(columns, row)) for row in found}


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


class DfsStore(unittest.TestCase):
    def test_rows_spread_forgeries_stay_and_late_nodes_catch_up(self):
        with Bed(halvory_bed.PROGRAM, nodes=3, tmpfs="40g") as bed:
            a, b, c = bed.nodes
            b.settings["first_node"] = a.address
            c.settings["first_node"] = b.address
            system_a, main_a = start(a, "alice")
            system_b, _ = start(b, "bob")
            wait_until(lambda: os.path.exists(b.path("actors", system_a[-2:], system_a)), 40,
                       "B to store A's system actor", b.tail)
            key_a = public_key(b, system_a)
            observer = bed.observer(b)
            # B has taken the observer in as its second peer.
            wait_until(lambda: b.log().count("[WS] Start sync") >= 2, 30, "B to activate the observer", b.tail)

            plain_bytes = os.urandom(3000)
            secret_bytes = os.urandom(70000)
            for name, data in (("plain.bin", plain_bytes), ("secret.bin", secret_bytes)):
                with open(os.path.join(a.folder, name), "wb") as file:
                    file.write(data)
            text = a.command(f"store {system_a} {system_a} {a.folder}/plain.bin docs plain.bin plain")[1]
            plain_id = re.search(r"file_id=([0-9a-f]{64})", text).group(1)
            text = a.command(f"store {system_a} {system_a} {a.folder}/secret.bin :Chat secret.bin self")[1]
            secret_id = re.search(r"file_id=([0-9a-f]{64})", text).group(1)
            self.assertIn("Dag Mode: Full. Dfs Mode: Full", a.log())

            # A's own rows: content hash (b3sum) and signatures.
            own = rows(a, system_a)
            self.assertEqual(own[plain_id]["hash"], b3sum(plain_bytes))
            with open(a.path("dfs", system_a, plain_id), "rb") as file:
                self.assertEqual(file.read(), plain_bytes)
            self.assertEqual(own[secret_id]["folder"], ":Chat")
            self.assertNotEqual(own[secret_id]["name"], "secret.bin")

            # B records both rows as Known, with A's signatures.
            wait_until(lambda: {plain_id, secret_id} <= rows(b, system_a).keys(), 30, "B to record both rows",
                       b.tail)
            recorded = rows(b, system_a)
            for file_id in (plain_id, secret_id):
                self.assertEqual(recorded[file_id]["state"], 1)
                self.assertEqual(recorded[file_id]["sign"], own[file_id]["sign"])
                self.assertTrue(verifies(system_a, recorded[file_id], key_a))
            # The observer sees B pass both announcements on (A signed them).
            passed = observer.wait_envelopes(STORE_FILE, 2)
            self.assertTrue(all(e["origin"] == system_a for e in passed))

            # Forgeries: B warns, keeps its rows, and passes nothing on.
            forged_id = re.search(r"file_id=([0-9a-f]{64})",
                                  a.command(f"forge-store {system_a} {system_a}")[1]).group(1)
            a.command(f"forge-remove {system_a} {plain_id} {main_a}")
            b.wait_for_log(rf"\[Dfs\] Can't store file {system_a}/{forged_id}: its signature does not verify")
            b.wait_for_log(rf"\[Dfs\] Can't verify file remove {system_a} / {plain_id}")
            self.assertEqual(rows(b, system_a), recorded)

            # The owner's removal becomes the verified tombstone on B.
            a.command(f"remove {system_a} {plain_id}")
            # The state and the cleared columns are written by two statements:
            # wait for the whole tombstone, not for the state alone.
            def removed():
                row = rows(b, system_a)[plain_id]
                return row["state"] == 0 and (row["hash"], row["name"], row["folder"], row["size"]) == ("", "", None, 0)
            wait_until(removed, 30, "B to apply the removal", b.tail)
            tombstone = rows(b, system_a)[plain_id]
            self.assertTrue(verifies(system_a, tombstone, key_a))
            self.assertEqual(tombstone, rows(a, system_a)[plain_id])
            observer.wait_envelopes(REMOVE_FILE, 1)
            # Neither forgery travelled on; the genuine removal did.
            self.assertEqual(len(observer.envelopes(STORE_FILE)), 2)
            self.assertEqual(len(observer.envelopes(REMOVE_FILE)), 1)

            # C joins through B and, by the directory answer alone, holds the
            # live row and the tombstone.
            c.start("--login", "carol", "--password", "carol pw", "--registration", "--dfs-mode", "LIGHT",
                    driver=True)
            c.wait_for_log(r"Dag Mode: Full\. Dfs Mode: Light")
            wait_until(lambda: {plain_id, secret_id} <= rows(c, system_a).keys()
                       and rows(c, system_a)[plain_id]["state"] == 0, 60,
                       "C to hold A's live row and tombstone", c.tail)
            held = rows(c, system_a)
            self.assertEqual(held[plain_id], tombstone)
            self.assertEqual(held[secret_id]["state"], 1)
            self.assertTrue(verifies(system_a, held[secret_id], key_a))
            self.assertTrue(verifies(system_a, held[plain_id], key_a))

            for node in (a, b, c):
                self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    halvory_bed.main(deadline=300)
