#!/usr/bin/python3
"""Collections and vectors between nodes: A's collection is downloaded by B
from A and by C from B (or from A, once B has told C its address), A's
vector reaches B and C whole, the changes of both follow one by one and
verify on each node by themselves (b3sum, PyNaCl), and
what a writer may not do stays where it is done: a change of A's collection
by C, a forged change row, a vector row altered after signing, and a row that
would displace A's row of the same key."""

import json
import os
import re
import sqlite3
import unittest

import nacl.exceptions
import nacl.signing

import halvory_bed
from halvory_bed import Bed, wait_until
from test_dfs_store import b3sum, public_key, rows, start, unb64

READY = 2
COLLECTION_CHANGE = 73
VECTOR_CREATION = 74
VECTOR_ADD = 76


def field(text, name):
    return re.search(name + r"=(\S+)", text).group(1)


def wait_actor(node, actor):
    wait_until(lambda: os.path.exists(node.path("actors", actor[-2:], actor)), 40,
               f"{node.name} to store actor {actor}", node.tail)


def history(node, owner, file_id):
    """The collection's history on the node, in id order."""
    return node.query(os.path.join("dfs", owner, file_id + ".collection"),
                      "SELECT id, prev_id, operation, data, timestamp, actor_id, sign FROM historical_chain "
                      "ORDER BY id")


def history_row_verifies(row, key):
    """The history row's hash text assembled here (id, previous id, operation,
    data, time, writer), hashed by b3sum, checked by PyNaCl."""
    id_, prev_id, operation, data, timestamp, actor, sign = row
    text = str(id_) + ("" if prev_id is None else str(prev_id)) + str(operation) + data + str(timestamp) + actor
    # The column keeps the signature's Base64 text (as a blob).
    signature = unb64(sign.decode() if isinstance(sign, bytes) else sign)
    try:
        nacl.signing.VerifyKey(key).verify(b3sum(text.encode()).encode(), signature)
        return True
    except nacl.exceptions.BadSignatureError:
        return False


def notes(node, owner, file_id):
    return node.query(os.path.join("dfs", owner, file_id), "SELECT id, timestamp, text FROM Notes ORDER BY id")


def wait_ready(node, owner, file_ids):
    def ready():
        try:
            held = rows(node, owner)
        except sqlite3.OperationalError:  # the directory table is being made
            return False
        return all(held.get(f, {}).get("state") == READY for f in file_ids)
    wait_until(ready, 90, f"{node.name} to download {', '.join(file_ids)}", node.tail)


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
    def test_collections_and_vectors_spread_and_refused_changes_stay(self):
        with Bed(halvory_bed.PROGRAM, nodes=3, tmpfs="40g") as bed:
            a, b, c = bed.nodes
            b.settings["first_node"] = a.address
            c.settings["first_node"] = b.address
            system_a, main_a = start(a, "alice")

            # Before B and C start, A stores two templates (one with the "id"
            # and "timestamp" fields a collection writes), a collection and
            # one row of it.
            notes_template = field(a.command(f"store-template {system_a} Notes plain id:0 timestamp:0 text:5")[1],
                                   "file_id")
            board_template = field(a.command(f"store-template {system_a} Board keyed text:5")[1], "file_id")
            collection = field(a.command(f"store-collection {system_a} {system_a} notes {system_a} "
                                         f"{notes_template}")[1], "file_id")
            a.command(f"collection-add {system_a} {collection} text=first")
            self.assertEqual([r["text"] for r in json.loads(a.command(f"collection-rows {system_a} {collection}")[1])],
                             ["first"])
            own_history = history(a, system_a, collection)
            self.assertEqual(len(own_history), 2)

            # B downloads them from A (59, answered by 72 and 71), then C from B.
            system_b, _ = start(b, "bob")
            wait_ready(b, system_a, (notes_template, board_template, collection))
            a.wait_for_log(rf"\[Dfs\] Response for request collection: {system_a} / {collection}")
            system_c, _ = start(c, "carol")
            wait_ready(c, system_a, (notes_template, board_template, collection))
            # C asks B, or A when it has learnt A's address from B first.
            answered = rf"\[Dfs\] Response for request collection: {system_a} / {collection}"
            wait_until(lambda: len(re.findall(answered, b.log())) + len(re.findall(answered, a.log())) >= 2, 30,
                       "B or A to answer C's request for the collection", b.tail)
            for node in (b, c):
                self.assertEqual(history(node, system_a, collection), own_history)
                self.assertEqual(notes(node, system_a, collection), notes(a, system_a, collection))

            for node, actors in ((b, (system_a, main_a, system_c)), (c, (system_a, main_a))):
                for actor in actors:
                    wait_actor(node, actor)
            key_system_a = public_key(b, system_a)
            key_main_a = public_key(b, main_a)
            observer = bed.observer(b)
            wait_until(lambda: b.log().count("[WS] Start sync") >= 3, 30, "B to activate C and the observer", b.tail)

            # A's vector reaches B (which passes it on) and C whole.
            board = field(a.command(f"store-vector {system_a} {system_a} board {system_a} {board_template}")[1],
                          "file_id")
            observer.wait_envelopes(VECTOR_CREATION, 1)
            for node in (b, c):
                wait_until(lambda: os.path.exists(node.path("dfs", system_a, board + ".vector")), 30,
                           f"{node.name} to hold A's vector", node.tail)
                with open(node.path("dfs", system_a, board + ".vector")) as held, \
                        open(a.path("dfs", system_a, board + ".vector")) as own:
                    self.assertEqual(held.read(), own.read())

            # A's collection change and vector row verify on B and on C by
            # themselves; B passes both on.
            a.command(f"collection-add {system_a} {collection} text=second")
            a.command(f"vector-add {system_a} {board} - id=a1 text=hello")
            own_history = history(a, system_a, collection)
            for node in (b, c):
                wait_until(lambda: len(history(node, system_a, collection)) == 3, 30,
                           f"{node.name} to take A's change", node.tail)
                self.assertEqual(history(node, system_a, collection), own_history)
                self.assertTrue(all(history_row_verifies(r, key_system_a) for r in own_history))
                self.assertEqual([r[2] for r in notes(node, system_a, collection)], ["first", "second"])
                wait_until(lambda: "a1" in vector_rows(node, system_a, board), 30,
                           f"{node.name} to hold A's vector row", node.tail)
                row = vector_rows(node, system_a, board)["a1"]
                self.assertEqual((row["actor"], row["status"], row["text"]), (main_a, "1", "hello"))
                self.assertTrue(vector_row_verifies(system_a, board, row, key_main_a))
                self.assertEqual(row, vector_rows(a, system_a, board)["a1"])
            observer.wait_envelopes(COLLECTION_CHANGE, 1)
            observer.wait_envelopes(VECTOR_ADD, 1)
            self.assertEqual(json.loads(c.command(f"vector-rows {system_a} {board}")[1])[0]["text"], "hello")
            self.assertEqual([r["text"] for r in json.loads(c.command(f"collection-rows {system_a} {collection}")[1])],
                             ["first", "second"])

            # C may not change A's collection: nothing is written or sent.
            ok, error = c.command(f"collection-add {system_a} {collection} text=carol's", expect_ok=False)
            self.assertIn("NoAuthorActor (17)", error)
            # C's change row, signed by C: B keeps its history and passes it
            # nowhere.
            forged_change = field(c.command(f"forge-collection-change {system_a} {collection} 3 text=forged")[1],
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
            self.assertEqual(history(b, system_a, collection), own_history)
            # B handles C's messages in the order they came: the observer has
            # seen the first and the last, so a passed forgery would be there
            # too.
            passed = {e["message_id"] for e in observer.wait_envelopes(VECTOR_ADD, 3)}
            self.assertIn(taken_over, passed)
            self.assertIn(own, passed)
            self.assertNotIn(altered, passed)
            self.assertNotIn(forged_change, {e["message_id"] for e in observer.envelopes()})
            self.assertEqual(len(observer.envelopes(COLLECTION_CHANGE)), 1)
            # A keeps its own row as well; C's own row reached it through B.
            wait_until(lambda: "c1" in vector_rows(a, system_a, board), 30, "A to store C's row", a.tail)
            self.assertEqual(vector_rows(a, system_a, board)["a1"]["text"], "hello")

            for node in (a, b, c):
                self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    halvory_bed.main(deadline=300)
