#!/usr/bin/python3
"""Collections and vectors between nodes: A's vector reaches B and C whole,
its rows from every writer follow one by one and verify on each node by
themselves (b3sum, PyNaCl), and what a writer may not do stays where it is
done: a change of A's collection by C, forged change rows, a vector row
altered after signing, and a row that would displace A's row of the same
key."""

import json
import os
import re
import time
import unittest

import nacl.exceptions
import nacl.signing

import halvory_bed
from halvory_bed import Bed, wait_until
from test_dfs_store import b3sum, public_key, rows, start

COLLECTION_CHANGE = 73
VECTOR_CREATION = 74
VECTOR_ADD = 76


def field(text, name):
    return re.search(name + r"=(\S+)", text).group(1)


def wait_actor(node, actor):
    wait_until(lambda: os.path.exists(node.path("actors", actor[-2:], actor)), 40,
               f"{node.name} to store actor {actor}", node.tail)


def vector_rows(node, owner, file_id):
    """The vector's rows on the node: key -> row (a dict, "sign" as bytes)."""
    path = os.path.join("dfs", owner, file_id)
    if not os.path.exists(node.path(path)):
        return {}
    found = node.query(path, "SELECT id, actor, hex(sign), timestamp, status, text FROM Vector")
    return {r[0]: {"id": r[0], "actor": r[1], "sign": bytes.fromhex(r[2]), "timestamp": str(r[3]),
                   "status": str(r[4]), "text": r[5]} for r in found}


def vector_row_verifies(owner, file_id, row, key):
    """The row's hash text assembled here (status, time, owner, file id, key,
    then the template's field), hashed by b3sum, checked by PyNaCl."""
    text = row["status"] + row["timestamp"] + owner + file_id + row["id"] + row["text"]
    try:
        nacl.signing.VerifyKey(key).verify(b3sum(text.encode()).encode(), row["sign"])
        return True
    except nacl.exceptions.BadSignatureError:
        return False


class DfsCollections(unittest.TestCase):
    def test_vectors_spread_and_refused_changes_stay(self):
        with Bed(halvory_bed.PROGRAM, nodes=3, tmpfs="40g") as bed:
            a, b, c = bed.nodes
            b.settings["first_node"] = a.address
            c.settings["first_node"] = b.address
            system_a, main_a = start(a, "alice")

            # A's collection, stored before B and C start.
            notes_template = field(a.command(f"store-template {system_a} Notes plain id:0 timestamp:0 text:5")[1],
                                   "file_id")
            notes = field(a.command(f"store-collection {system_a} {system_a} notes {system_a} {notes_template}")[1],
                          "file_id")
            a.command(f"collection-add {system_a} {notes} text=first")
            self.assertEqual([r["text"] for r in json.loads(a.command(f"collection-rows {system_a} {notes}")[1])],
                             ["first"])

            system_b, _ = start(b, "bob")
            system_c, _ = start(c, "carol")
            for node, actors in ((b, (system_a, main_a, system_c)), (c, (system_a, main_a))):
                for actor in actors:
                    wait_actor(node, actor)
            key_main_a = public_key(b, main_a)
            observer = bed.observer(b)
            wait_until(lambda: b.log().count("[WS] Start sync") >= 3, 30, "B to activate C and the observer", b.tail)
            # C holds A's collection row (B's directory answer).
            wait_until(lambda: notes in rows(c, system_a), 60, "C to record A's collection row", c.tail)

            # A's vector reaches B (which passes it on) and C whole.
            board = field(a.command(f"store-vector {system_a} {system_a} board inline Board keyed text:5")[1],
                          "file_id")
            observer.wait_envelopes(VECTOR_CREATION, 1)
            for node in (b, c):
                wait_until(lambda: os.path.exists(node.path("dfs", system_a, board + ".vector")), 30,
                           f"{node.name} to hold A's vector", node.tail)
                with open(node.path("dfs", system_a, board + ".vector")) as held, \
                        open(a.path("dfs", system_a, board + ".vector")) as own:
                    self.assertEqual(held.read(), own.read())

            # A's row verifies on B and on C by itself.
            a.command(f"vector-add {system_a} {board} - id=a1 text=hello")
            for node in (b, c):
                wait_until(lambda: "a1" in vector_rows(node, system_a, board), 30,
                           f"{node.name} to hold A's vector row", node.tail)
                row = vector_rows(node, system_a, board)["a1"]
                self.assertEqual((row["actor"], row["status"], row["text"]), (main_a, "1", "hello"))
                self.assertTrue(vector_row_verifies(system_a, board, row, key_main_a))
                self.assertEqual(row, vector_rows(a, system_a, board)["a1"])
            observer.wait_envelopes(VECTOR_ADD, 1)
            self.assertEqual(json.loads(b.command(f"vector-rows {system_a} {board}")[1])[0]["text"], "hello")

            # C may not change A's collection: nothing is written or sent.
            ok, error = c.command(f"collection-add {system_a} {notes} text=carol's", expect_ok=False)
            self.assertIn("NoAuthorActor (17)", error)
            forged_change = field(c.command(f"forge-collection-change {system_a} {notes} 2 text=forged")[1],
                                  "message_id")

            # C's rows of A's vector, in the order C sends them.
            # Under A's key: kept out by B (A's row stays), yet not forged.
            taken_over = field(c.command(f"forge-vector-row {system_a} {board} id=a1 text=mine")[1], "message_id")
            # Altered after signing: dropped by B and not passed on.
            altered = field(c.command(f"forge-vector-row {system_a} {board} id=c0 text=changed --alter")[1],
                            "message_id")
            # Under a key of its own: stored and passed on.
            own = field(c.command(f"forge-vector-row {system_a} {board} id=c1 text=carol")[1], "message_id")

            wait_until(lambda: "c1" in vector_rows(b, system_a, board), 30, "B to store C's own row", b.tail)
            held = vector_rows(b, system_a, board)
            self.assertEqual(held["c1"]["actor"], system_c)
            self.assertTrue(vector_row_verifies(system_a, board, held["c1"], public_key(b, system_c)))
            self.assertEqual(held["a1"], vector_rows(a, system_a, board)["a1"])
            self.assertNotIn("c0", held)
            # B handles C's messages in the order they came: the observer has
            # seen the first and the last, so a passed altered row would be
            # there too.
            passed = {e["message_id"] for e in observer.wait_envelopes(VECTOR_ADD, 3)}
            self.assertIn(taken_over, passed)
            self.assertIn(own, passed)
            self.assertNotIn(altered, passed)
            self.assertNotIn(forged_change, {e["message_id"] for e in observer.envelopes()})
            self.assertEqual(len(observer.envelopes(COLLECTION_CHANGE)), 0)
            # A keeps its own row as well; C's own row reached it through B.
            wait_until(lambda: "c1" in vector_rows(a, system_a, board), 30, "A to store C's row", a.tail)
            self.assertEqual(vector_rows(a, system_a, board)["a1"]["text"], "hello")

            for node in (a, b, c):
                self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    halvory_bed.main(deadline=300)
