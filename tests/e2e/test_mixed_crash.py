#!/usr/bin/python3
"""Node B is killed with SIGKILL several times while node A keeps a mixed
load going: transfers, file stores, collection rows and vector rows, some of
them while B is down. Once B is back for good, both ledgers hold the same
transactions in the same sections, each node's balance cache equals a fold
of its own section files, and every file and row whose store A acknowledged
is on both nodes (files downloaded and whole). On real processes driven
through the test driver."""

import json
import os
import random
import re
import threading
import time
import unittest

import halvory_bed
from halvory_bed import Bed, wait_until
from test_dfs_collections import field, wait_ready
from test_dfs_transfer import content, row
from test_dfs_vector_sync import collection_texts, vector_texts
from test_ledger_crash import READY, acknowledged, check_stored_state, ledger

FOUNDER_LOGIN = "founder-mixed"
SENT = re.compile(r"\[Driver\] transfer ok hash=(\w+)")
B_ARGS = ("--login", "bob", "--password", "bob-pw")
KILLS = 5
# Transfers approved one by one before the kills, until the head passes the
# section the balance cache first folds to (20, once the head is at 35), so
# the kills meet a cache that moves on. (Two transfers sent close together
# may share a section.)
WARM_UP_HEAD = 36
# Operations of A per round while B runs (B is killed at a random moment
# among them), and while B is down.
LOAD = 12
LOAD_WHILE_DOWN = 3
SETTLE = 150
FILE_READY = 2


class Load:
    """A's operations, in a fixed rotation, and what A acknowledged of them."""

    KINDS = ("transfer", "file", "transfer", "collection", "transfer", "vector")
    DFS_KINDS = ("file", "collection", "vector")

    def __init__(self, node, founder, receiver, collection, vector, rng):
        self.node = node
        self.founder = founder
        self.receiver = receiver
        self.collection = collection
        self.vector = vector
        self.rng = rng
        self.count = 0
        self.files = {}  # file id -> bytes
        self.collection_rows = []  # texts, in the order they were added
        self.vector_rows = {}  # key -> text

    def step(self, kinds=KINDS):
        kind = kinds[self.count % len(kinds)]
        self.count += 1
        n = self.count
        a = self.node
        if kind == "transfer":
            # Refused while A has not yet saved its approved reward; the
            # approval line in A's log is the acknowledgement.
            a.command(f"transfer {self.founder} {self.receiver} 0.000001", expect_ok=None)
        elif kind == "file":
            data = os.urandom(self.rng.randint(1, 300_000))
            path = os.path.join(a.folder, f"load{n}.bin")
            with open(path, "wb") as file:
                file.write(data)
            ok, text = a.command(f"store {self.founder} {self.founder} {path} - load{n}.bin plain", expect_ok=None)
            if ok:
                self.files[field(text, "file_id")] = data
        elif kind == "collection":
            ok, _ = a.command(f"collection-add {self.founder} {self.collection} text=c{n}", expect_ok=None)
            if ok:
                self.collection_rows.append(f"c{n}")
        else:
            ok, _ = a.command(f"vector-add {self.founder} {self.vector} - id=v{n} text=t{n}", expect_ok=None)
            if ok:
                self.vector_rows[f"v{n}"] = f"t{n}"

    def run(self, count, stop):
        for _ in range(count):
            if stop.is_set():
                return
            self.step()


class MixedCrash(unittest.TestCase):
    def test_kills_during_mixed_load_lose_nothing(self):
        rng = random.Random(41)
        with Bed(halvory_bed.PROGRAM, nodes=2, tmpfs="40g") as bed:
            a, b = bed.nodes
            b.settings["first_node"] = a.address

            a.start("--login", FOUNDER_LOGIN, "--password", "pw", driver=True, account=False)
            founder = a.command(f"new-network {FOUNDER_LOGIN} founder-pw")[1].split("=")[1]
            a.wait_for_log(r"\[Node\] New network created")
            notes_template = field(a.command(f"store-template {founder} Notes plain id:0 timestamp:0 text:5")[1],
                                   "file_id")
            board_template = field(a.command(f"store-template {founder} Board keyed text:5")[1], "file_id")
            notes = field(a.command(f"store-collection {founder} {founder} notes {founder} {notes_template}")[1],
                          "file_id")
            board = field(a.command(f"store-vector {founder} {founder} board {founder} {board_template}")[1],
                          "file_id")

            b.start(*B_ARGS, "--registration", driver=True)
            b_main = dict(pair.split("=") for pair in b.command("actors")[1].split())["main"]
            b.wait_for_log(READY, timeout=90)
            wait_ready(b, founder, (notes_template, board_template, notes))

            # A's reward, approved by B, pays for the transfers.
            def claimed():
                a.command("reward")
                return any(acknowledged(a))
            wait_until(claimed, 90, "A's reward to be approved", a.tail)

            def head(node):
                with open(node.path("dag", "range")) as file:
                    return int(json.load(file)["last"], 16)

            while head(a) < WARM_UP_HEAD:
                before = len(acknowledged(a))
                # The approved reward funds A once A has saved it.
                wait_until(lambda: a.command(f"transfer {founder} {b_main} 0.000001", expect_ok=None)[0], 30,
                           "A to have the funds of its reward", a.tail)
                wait_until(lambda: len(acknowledged(a)) > before, 30, "B's approval", a.tail)

            load = Load(a, founder, b_main, notes, board, rng)
            for _ in range(KILLS):
                stop = threading.Event()
                worker = threading.Thread(target=load.run, args=(LOAD, stop))
                worker.start()
                time.sleep(rng.uniform(0.0, 0.8))
                b.kill()
                stop.set()
                worker.join()
                # What B approved before the kill is in its section files,
                # and its cache agrees with them.
                check_stored_state(self, b, acknowledged(a))
                for _ in range(LOAD_WHILE_DOWN):
                    load.step(kinds=Load.DFS_KINDS)
                b.start(*B_ARGS, driver=True)
                b.wait_for_log(READY, timeout=90)
            # Load went through between the kills (the machine's speed says
            # how much): at least the rows and files made while B was down.
            self.assertTrue(load.files and load.collection_rows and load.vector_rows)

            def files_held(node):
                for file_id, data in load.files.items():
                    if row(node, founder, file_id) is None or row(node, founder, file_id)[0] != FILE_READY:
                        return False
                    if content(node, founder, file_id) != data:
                        return False
                return True

            def rows_held(node):
                texts = collection_texts(node, founder, notes)
                held = vector_texts(node, founder, board)
                return (set(load.collection_rows) <= set(texts)
                        and all(held.get(key) == text for key, text in load.vector_rows.items()))

            # A's reward claims go on meanwhile: the ledgers are compared
            # until they agree, and must hold every transfer approved so far.
            state = {}

            def settled():
                state["acknowledged"] = acknowledged(a)
                state["a"], state["b"] = ledger(a), ledger(b)
                stored = set().union(*state["b"].values()) if state["b"] else set()
                return (state["a"] == state["b"] and state["acknowledged"] <= stored
                        and files_held(b) and rows_held(b))

            def differences():
                only_a = {s: sorted(h - state["b"].get(s, set())) for s, h in state["a"].items()}
                only_b = {s: sorted(h - state["a"].get(s, set())) for s, h in state["b"].items()}
                missing_files = [f for f, d in load.files.items()
                                 if row(b, founder, f) is None or content(b, founder, f) != d]
                # A transfer B saved but was killed before answering stays
                # unapproved at A: those are named apart.
                sent = set(SENT.findall(a.all_logs())) - acknowledged(a)
                unanswered = sorted(h for hashes in only_b.values() for h in hashes if h in sent)
                return (f"\nonly on A: {({s: h for s, h in only_a.items() if h})}"
                        f"\nonly on B: {({s: h for s, h in only_b.items() if h})}"
                        f"\n(of which sent by A and never approved there: {unanswered})"
                        f"\nfiles missing on B: {missing_files}"
                        f"\ncollection rows missing on B: "
                        f"{sorted(set(load.collection_rows) - set(collection_texts(b, founder, notes)))}"
                        f"\nvector rows missing on B: "
                        f"{sorted(set(load.vector_rows) - set(vector_texts(b, founder, board)))}"
                        f"{b.tail()}")
            wait_until(settled, SETTLE, "both ledgers to agree and B to hold every acknowledged file and row",
                       differences)
            self.assertTrue(files_held(a) and rows_held(a))

            for node in (b, a):
                self.assertEqual(node.stop(), 0)
                # The cache has folded sections, so balances were compared.
                self.assertGreaterEqual(check_stored_state(self, node, state["acknowledged"]), 0, node.name)


if __name__ == "__main__":
    halvory_bed.main(deadline=380)
