#!/usr/bin/python3
"""A node taking in a stream of transactions from a peer is killed with
SIGKILL at random moments, and again while it synchronises; after every kill
each transaction it had acknowledged is in its section files, every section,
range and cache file reads, and its balance cache agrees with a fold of its
section files. Once the load stops, the three nodes' ledgers come to agree
(the killed node fetches what it lacks behind its head) and every cache
equals a fold of its sections. On real processes driven through the test
driver."""

import glob
import json
import os
import random
import re
import shutil
import sqlite3
import tempfile
import threading
import time
import unittest
from decimal import Decimal

import halvory_bed
from halvory_bed import Bed, wait_until

FOUNDER_LOGIN = "founder-crash"
APPROVED = re.compile(r"\[Dag\] Our transaction approved: \w+ / (\w+)")
READY = r"\[Dag\] (?:Processing \d+ cached transactions after sync|Not need sync)"
STREAM_KILLS = 20
SYNC_KILLS = 4
SYNC_SECTIONS = 30
BURST = 12


def amount(text):
    """A BigNumberFloat text: hex integer part, then the fraction's leading
    zeros and the hex of its remaining digits."""
    negative = text.startswith("-")
    text = text.lstrip("-")
    whole, _, fraction = text.partition(".")
    value = Decimal(int(whole, 16))
    rest = fraction.lstrip("0")
    if rest:
        zeros = len(fraction) - len(rest)
        value += Decimal("0." + "0" * zeros + str(int(rest, 16)))
    return -value if negative else value


def read_sections(node):
    """Every section file by number; fails on a file that does not read."""
    sections = {}
    for path in glob.glob(node.path("dag", "*", "*")):
        name = os.path.basename(path)
        if name == "range" or not os.path.isfile(path) or not re.fullmatch(r"[0-9a-f]+", name):
            continue
        with open(path) as file:
            section = json.load(file)  # raises on a torn or empty file
        assert isinstance(section.get("transactions"), list), path
        sections[int(name, 16)] = section
    return sections


def fold(sections, last):
    """Balances by (actor, token) from sections 0 to last, by the rules of
    the balance cache for the kinds of transactions this test makes."""
    zero = "0" * 40
    balances = {}

    def add(actor, token, value):
        if actor != zero and token != zero:
            balances[(actor, token)] = balances.get((actor, token), Decimal(0)) + value

    for number in sorted(s for s in sections if s <= last):
        for tx in sections[number]["transactions"]:
            value = amount(tx["amount"])
            if tx["type"] == 4 and tx["sender"] != zero:  # Reward
                add(tx["sender"], tx["token"], value)
                continue
            add(tx["receiver"], tx["token"], value)
            add(tx["sender"], tx["token"], -value)
    return {key: value for key, value in balances.items() if value != 0}


def check_stored_state(test, node, acknowledged):
    """What a restart will read: sections, range and databases, and the
    cache against the sections. Gives the section the cache was compared
    at (-1: the cache holds nothing yet)."""
    sections = read_sections(node)
    stored = {tx["hash"] for section in sections.values() for tx in section["transactions"]}
    lost = acknowledged - stored
    test.assertFalse(lost, f"acknowledged but not stored: {sorted(lost)[:5]}")
    with open(node.path("dag", "range")) as file:
        rng = json.load(file)
    last = int(rng["last"], 16)
    last_cached = int(rng["last_cached"], 16)
    test.assertTrue(not sections or last >= 0)
    # A database left by a kill may hold a hot journal, which the next
    # opening rolls back: the checks open copies, as the restart would.
    cache = {}
    with tempfile.TemporaryDirectory() as copies:
        for database in glob.glob(node.path("dag", "cache", "*.db")):
            copy = os.path.join(copies, os.path.basename(database))
            for suffix in ("", "-journal", "-wal", "-shm"):
                if os.path.exists(database + suffix):
                    shutil.copy2(database + suffix, copy + suffix)
            with sqlite3.connect(copy) as connection:
                test.assertEqual(connection.execute("PRAGMA integrity_check").fetchone()[0], "ok", database)
                if os.path.basename(database) == "BalanceCache.db":
                    for actor, token, balance in connection.execute(
                            "SELECT actor_id, token_id, balance FROM balance_cache"):
                        if amount(balance) != 0:
                            cache[(actor, token)] = amount(balance)
                    # The section the balances were committed with wins over
                    # a range file that a kill kept from following.
                    for (value,) in connection.execute("SELECT value FROM cache_state WHERE name = 'section'"):
                        last_cached = max(last_cached, int(value, 16))
    if last_cached < 0:
        test.assertEqual(cache, {})
    else:
        test.assertEqual(cache, fold(sections, last_cached), f"cache at section {last_cached}")
    return last_cached


def acknowledged(founder_node):
    return set(APPROVED.findall(founder_node.all_logs()))


def ledger(node):
    """Transaction hashes by section number (sections holding none left out)."""
    return {number: {tx["hash"] for tx in section["transactions"]}
            for number, section in read_sections(node).items() if section["transactions"]}


def ledger_differences(names, ledgers):
    """What each node holds that the first does not, and the other way."""
    first = ledgers[0]
    lines = []
    for name, other in zip(names[1:], ledgers[1:]):
        missing = {s: sorted(h - other.get(s, set())) for s, h in first.items() if h - other.get(s, set())}
        extra = {s: sorted(h - first.get(s, set())) for s, h in other.items() if h - first.get(s, set())}
        lines.append(f"\n{name} lacks {missing}\n{name} alone holds {extra}")
    return "".join(lines)


class LedgerCrash(unittest.TestCase):
    def test_kills_during_intake_and_sync(self):
        rng = random.Random(34)
        with Bed(halvory_bed.PROGRAM, nodes=3) as bed:
            a, b, c = bed.nodes
            b.settings["first_node"] = a.address
            c.settings["first_node"] = a.address

            a.start("--login", FOUNDER_LOGIN, "--password", "pw", driver=True, account=False)
            _, text = a.command(f"new-network {FOUNDER_LOGIN} founder-pw")
            founder = text.split("=")[1]
            a.wait_for_log(r"\[Node\] New network created")
            b_args = ("--login", "bob", "--password", "bob-pw")
            b.start(*b_args, "--registration", driver=True)
            _, text = b.command("actors")
            b_main = dict(pair.split("=") for pair in text.split())["main"]
            b.wait_for_log(READY, timeout=90)

            # A's reward, approved by B, pays for the transfers.
            def claimed():
                a.command("reward")
                return any(acknowledged(a))
            wait_until(claimed, 90, "A's reward to be approved", a.tail)

            def burst(stop):
                for _ in range(BURST):
                    if stop.is_set():
                        return
                    # Refused while A has not yet saved its approved reward.
                    a.command(f"transfer {founder} {b_main} 0.000001", expect_ok=None)

            # Kills at random points of a stream of transfers.
            for round_number in range(STREAM_KILLS):
                stop = threading.Event()
                sender = threading.Thread(target=burst, args=(stop,))
                sender.start()
                time.sleep(rng.uniform(0.0, 0.4))
                b.kill()
                stop.set()
                sender.join()
                check_stored_state(self, b, acknowledged(a))
                b.start(*b_args, driver=True)
                b.wait_for_log(READY, timeout=90)
            # How many transfers got through between the kills depends on the
            # machine's speed (on a loaded one, none may): one more is made
            # with B up, so that the ledgers hold transfers whatever the pace.
            before = len(acknowledged(a))
            a.command(f"transfer {founder} {b_main} 0.000001")
            wait_until(lambda: len(acknowledged(a)) > before, 60, "B's approval", a.tail)

            # Each time B stays away while C approves some of A's transfers,
            # then is killed while it fetches what it missed.
            b.kill()
            c.start("--login", "carol", "--password", "carol-pw", "--registration", driver=True)
            c.wait_for_log(READY, timeout=90)
            for _ in range(SYNC_KILLS):
                for _ in range(SYNC_SECTIONS):
                    before = len(acknowledged(a))
                    a.command(f"transfer {founder} {b_main} 0.000001")
                    wait_until(lambda: len(acknowledged(a)) > before, 30, "C's approval", a.tail)
                b.start(*b_args, driver=True)
                b.wait_for_log(r"\[Dag\] Request sections from", timeout=90)
                time.sleep(rng.uniform(0.0, 0.15))
                b.kill()
                check_stored_state(self, b, set())
            b.start(*b_args, driver=True)
            b.wait_for_log(READY, timeout=90)
            # The load has stopped; A's own reward claims go on. Within three
            # minutes B holds every transaction the others hold, behind its
            # head too, and the three ledgers agree section by section.
            held = {}

            def agree():
                held["acknowledged"] = acknowledged(a)
                held["ledgers"] = [ledger(node) for node in (a, b, c)]
                stored = set().union(*held["ledgers"][1].values())
                return held["acknowledged"] <= stored and all(x == held["ledgers"][0] for x in held["ledgers"])
            wait_until(agree, 180, "the three ledgers to agree and B to hold every approved transaction",
                       lambda: ledger_differences(("A", "B", "C"), held["ledgers"]) + b.tail())
            # Each cache equals a fold of its own sections.
            for node in (b, a, c):
                self.assertEqual(node.stop(), 0)
                check_stored_state(self, node, held["acknowledged"])


if __name__ == "__main__":
    halvory_bed.main(deadline=380)
