#!/usr/bin/python3
"""Damaged DFS databases come back from a peer: B holds A's file and A's
collection; while B is stopped, the directory database of A's system actor
and the data database of the collection (owned by A's main actor) are
damaged on B. B starts, reports both files, keeps them as ".damaged", and
gets the directory rows back from A (the file's intact content is taken as
it is) and the collection from A, its table equal to A's."""

import os
import re
import unittest

import halvory_bed
from halvory_bed import Bed, wait_until
from test_dfs_collections import field, notes, wait_ready
from test_dfs_store import rows, start

READY = 2
GARBAGE = b"\x13 not a database \x13" * 300


class DfsDamaged(unittest.TestCase):
    def test_damaged_directory_and_collection_come_back_from_a_peer(self):
        with Bed(halvory_bed.PROGRAM, nodes=2) as bed:
            a, b = bed.nodes
            b.settings["first_node"] = a.address
            system_a, main_a = start(a, "alice")
            content = os.urandom(5000)
            with open(os.path.join(a.folder, "kept.bin"), "wb") as file:
                file.write(content)
            text = a.command(f"store {system_a} {system_a} {a.folder}/kept.bin - kept.bin plain")[1]
            file_id = re.search(r"file_id=([0-9a-f]{64})", text).group(1)
            template = field(a.command(f"store-template {system_a} Notes plain id:0 timestamp:0 text:5")[1],
                             "file_id")
            collection = field(a.command(f"store-collection {main_a} {main_a} notes {system_a} {template}")[1],
                               "file_id")
            a.command(f"collection-add {main_a} {collection} text=first")
            a.command(f"collection-add {main_a} {collection} text=second")

            start(b, "bob")
            wait_ready(b, system_a, (file_id, template))
            wait_ready(b, main_a, (collection,))
            self.assertEqual(b.stop(), 0)

            directory = b.path("dfs", system_a, ".dir")
            data = b.path("dfs", main_a, collection)
            for path in (directory, data):
                with open(path, "wb") as file:
                    file.write(GARBAGE)

            b.start("--login", "bob", "--password", "bob pw", driver=True)
            for path in (directory, data):
                relative = os.path.relpath(path, b.data)
                b.wait_for_log(re.escape(relative) + r" (of collection \S+ )?is damaged \(not an SQLite database\): "
                               r"kept as " + re.escape(relative) + r"\.damaged")
                with open(path + ".damaged", "rb") as file:
                    self.assertEqual(file.read(), GARBAGE)

            # The directory comes back from A; the file's content stayed
            # intact and is Ready again.
            wait_ready(b, system_a, (file_id, template))
            with open(b.path("dfs", system_a, file_id), "rb") as file:
                self.assertEqual(file.read(), content)
            self.assertEqual(rows(b, system_a)[file_id]["hash"], rows(a, system_a)[file_id]["hash"])
            # The collection is fetched again from A.
            wait_ready(b, main_a, (collection,))
            wait_until(lambda: notes(b, main_a, collection) == notes(a, main_a, collection), 30,
                       "B's collection to equal A's", b.tail)
            self.assertEqual(len(notes(b, main_a, collection)), 2)
            self.assertEqual(b.stop(), 0)


if __name__ == "__main__":
    halvory_bed.main(deadline=300)
