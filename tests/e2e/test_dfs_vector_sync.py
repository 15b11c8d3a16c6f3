#!/usr/bin/python3
"""Rows a node could not take when they were sent still reach it: rows A
writes into a vector right after making it (before B has applied the
vector's package), and vector and collection rows A writes while B is
killed, all reach B without a restart of A and within a deadline."""

import os
import sqlite3
import unittest

import halvory_bed
from halvory_bed import Bed, wait_until
from test_dfs_collections import field, wait_ready
from test_dfs_store import start

DEADLINE = 60


def vector_texts(node, owner, file_id):
    """The live rows of the vector on the node: key -> text."""
    path = os.path.join("dfs", owner, file_id)
    if not os.path.exists(node.path(path)):
        return {}
    try:
        return dict(node.query(path, "SELECT id, text FROM Vector WHERE status = '1'"))
    except sqlite3.OperationalError:  # the table is being made
        return {}


def collection_texts(node, owner, file_id):
    path = os.path.join("dfs", owner, file_id)
    if not os.path.exists(node.path(path)):
        return []
    try:
        return [text for (text,) in node.query(path, "SELECT text FROM Notes ORDER BY id")]
    except sqlite3.OperationalError:
        return []


def wait_rows(node, reader, expected, what):
    wait_until(lambda: reader() == expected, DEADLINE, f"{what} on {node.name} (holds {reader()})", node.tail)


class DfsVectorSync(unittest.TestCase):
    def test_rows_sent_before_the_vector_or_while_down_arrive(self):
        with Bed(halvory_bed.PROGRAM, nodes=2, tmpfs="40g") as bed:
            a, b = bed.nodes
            b.settings["first_node"] = a.address
            system_a, _ = start(a, "alice")
            notes_template = field(a.command(f"store-template {system_a} Notes plain id:0 timestamp:0 text:5")[1],
                                   "file_id")
            board_template = field(a.command(f"store-template {system_a} Board keyed text:5")[1], "file_id")
            notes = field(a.command(f"store-collection {system_a} {system_a} notes {system_a} {notes_template}")[1],
                          "file_id")
            a.command(f"collection-add {system_a} {notes} text=n1")

            b_args = ("--login", "bob", "--password", "bob pw")
            start(b, "bob")
            wait_ready(b, system_a, (notes_template, board_template, notes))
            wait_until(lambda: collection_texts(b, system_a, notes) == ["n1"], DEADLINE, "B to hold A's collection",
                       b.tail)

            # Rows written right after the vector is made: B gets them while
            # it may still be applying the vector's package.
            board = field(a.command(f"store-vector {system_a} {system_a} board {system_a} {board_template}")[1],
                          "file_id")
            expected = {}
            for key in ("r1", "r2", "r3"):
                a.command(f"vector-add {system_a} {board} - id={key} text=t-{key}")
                expected[key] = f"t-{key}"
            wait_rows(b, lambda: vector_texts(b, system_a, board), expected, "the rows written right after the vector")

            # Rows written while B is down reach it after it starts again.
            b.kill()
            for key in ("d1", "d2", "d3"):
                a.command(f"vector-add {system_a} {board} - id={key} text=t-{key}")
                expected[key] = f"t-{key}"
            a.command(f"vector-remove {system_a} {board} r1 -")
            del expected["r1"]
            for text in ("n2", "n3"):
                a.command(f"collection-add {system_a} {notes} text={text}")
            self.assertEqual(vector_texts(a, system_a, board), expected)
            b.start(*b_args, driver=True)
            wait_rows(b, lambda: vector_texts(b, system_a, board), expected, "the vector rows written while down")
            wait_rows(b, lambda: collection_texts(b, system_a, notes), ["n1", "n2", "n3"],
                      "the collection rows written while down")

            for node in (a, b):
                self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    halvory_bed.main(deadline=240)
