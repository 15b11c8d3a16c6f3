#!/usr/bin/python3
"""A node founds a network, others join it, coins move between their wallets,
rewards are claimed and checked, forged claims go nowhere, and a user issues a
token; on real processes driven through the test driver."""

import base64
import glob
import json
import os
import re
import subprocess
import unittest

import nacl.exceptions
import nacl.signing

import halvory_bed
from halvory_bed import Bed, wait_until

MVTH = "468faf2f1be6504a9a26f7f027f7e43380b0d77d"
FOUNDER_LOGIN = "founder-4711"
VECTOR = 30
TOKENS_FIELDS = ("token_id", "name", "ticker", "count", "owner_id", "color", "smart", "section_id", "tx_hash")
NATIVE_COIN = {"token_id": "0" * 40, "name": "HalvoryCoin", "ticker": "HLV", "count": "0", "color": "#808080",
               "smart": "", "section_id": "0", "tx_hash": ""}


def dir_names(node, owner, folder):
    return sorted(name for (name,) in node.query(os.path.join("dfs", owner, ".dir"),
                                                 "select name from Files where folder = ?", (folder,)))


def public_key(node, actor):
    """The actor's public key as the node's actor directory stores it."""
    with open(node.path("actors", actor[-2:], actor)) as file:
        text = json.load(file)[2].replace("-", "+").replace("_", "/")
    return base64.b64decode(text + "=" * (-len(text) % 4))


def tokens(node):
    """The rows of the node's token list."""
    return json.loads(node.command("tokens")[1])


def coin_fields(row):
    return {key: row[key] for key in TOKENS_FIELDS}


def row_verifies(row, owner, file_id, key):
    """Whether python3-nacl verifies a token list row under the key: the
    signed text is the BLAKE3 hex (b3sum) of status, time, owner, file id
    and the template's fields in order."""
    text = row["status"] + row["timestamp"] + owner + file_id + "".join(row[key] for key in TOKENS_FIELDS)
    digest = subprocess.run(["b3sum", "--no-names"], input=text.encode(), capture_output=True,
                            check=True).stdout.split()[0]
    try:
        nacl.signing.VerifyKey(key).verify(digest, bytes.fromhex(row["sign"]))
        return True
    except nacl.exceptions.BadSignatureError:
        return False


SENDED = re.compile(r"\[Reward\] Sended Dfs::Reward::RequestReward \{ .*?transaction: Transaction \{ "
                    r"section: (\w+), type: TransactionType::Reward, sender: (\w+), receiver: (\w+), "
                    r"token: (\w+), amount: ([\w.]+), .*?hash: \"(\w+)\"")


def safe(read, otherwise):
    """What read gives, or otherwise while the database is not there yet."""
    try:
        return read()
    except Exception:
        return otherwise


def transactions(node):
    """Every stored transaction of the node by hash: (section file, transaction)."""
    found = {}
    for path in glob.glob(node.path("dag", "*", "*")):
        if not os.path.isfile(path) or os.path.basename(path) == "range":
            continue
        try:
            with open(path) as file:
                section = json.load(file)
        except (OSError, ValueError):
            continue  # being replaced
        for tx in section.get("transactions", []):
            found[tx["hash"]] = (os.path.relpath(path, node.path("dag")), tx)
    return found


def wait_stored(node, tx_hash, timeout=90):
    wait_until(lambda: tx_hash in transactions(node), timeout, f"{node.name} to store {tx_hash}", node.tail)
    return transactions(node)[tx_hash]


def claim(node, timeout=90):
    """Asks the node for a reward until it sends one (its ledger must be
    Ready first); the fields of the request it logged."""
    def sent():
        before = len(node.log())
        node.command("reward")
        return SENDED.search(node.log(), before)
    match = wait_until(sent, timeout, f"a reward request of {node.name}", node.tail)
    section, sender, receiver, token, amount, tx_hash = match.groups()
    return {"section": section, "sender": sender, "receiver": receiver, "token": token, "amount": amount,
            "hash": tx_hash}


def actors(node):
    ok, text = node.command("actors")
    return dict(pair.split("=") for pair in text.split())


class NetworkFounding(unittest.TestCase):
    def test_founding_joining_transfers_rewards_and_tokens(self):
        with Bed(halvory_bed.PROGRAM, nodes=3) as bed:
            a, b, c = bed.nodes
            b.settings["first_node"] = a.address
            c.settings["first_node"] = b.address
            # C keeps its DFS light as well.
            c.settings["dfs_mode"] = 1

            # A founds the network without a profile of its own.
            a.start("--login", FOUNDER_LOGIN, "--password", "pw", driver=True, account=False)
            ok, text = a.command(f"new-network {FOUNDER_LOGIN} founder-pw")
            founder = text.split("=")[1]
            a.wait_for_log(r"\[Success\] \[file:/halvory_node_network\.cpp:\d+\] \[main\] \[Node\] New network "
                           r"created")
            genesis = transactions(a)
            self.assertEqual(len(genesis), 1)
            ((path, tx),) = genesis.values()
            self.assertEqual(path, "0/0")
            self.assertEqual((tx["type"], tx["sender"], tx["receiver"]), (0, founder, founder))
            with open(a.path("actors", founder[-2:], founder)) as file:
                self.assertEqual(json.load(file)[1], 1)  # DAppMaster
            # Its built-in structures: six templates and three vectors of the
            # system actor, the main actor's Renames vector (its name boxed),
            # and the token list headed by the native coin, signed by A's main
            # actor.
            a_main = actors(a)["main"]
            self.assertEqual(dir_names(a, founder, ":CollectionTemplate"),
                             ["Chat", "MyChats", "Renames", "Subscription", "TokensCache", "Usernames"])
            self.assertEqual(dir_names(a, founder, ":Vector"), ["Subscriptions", "TokensCache", "Usernames"])
            self.assertEqual(a.query(os.path.join("dfs", a_main, ".dir"), "select type, encryption from Files"),
                             [(VECTOR, 1)])
            (tokens_file,), = a.query(os.path.join("dfs", founder, ".dir"),
                                      "select file_id from Files where folder = ':Vector' and name = 'TokensCache'")
            (coin,) = tokens(a)
            self.assertEqual(coin_fields(coin), NATIVE_COIN | {"owner_id": founder})
            self.assertEqual(coin["actor"], a_main)
            self.assertTrue(row_verifies(coin, founder, tokens_file, public_key(a, a_main)))
            self.assertEqual(a.command(f"new-network {FOUNDER_LOGIN} founder-pw", expect_ok=False)[0], False)
            a.wait_for_log(r"Cannot create a new network: existing profile data found")

            # B registers and joins: the same section 0, A's system actor as
            # the network id.
            b.start("--login", "bob", "--password", "bob-pw", "--registration", driver=True)
            b_main = actors(b)["main"]
            b.wait_for_log(r"\[ActorIndex\] Save network id: " + founder, timeout=60)
            wait_stored(b, tx["hash"])
            # B's ledger is in step (a ledger out of step holds what it is
            # sent, and answers nothing).
            b.wait_for_log(r"\[Dag\] Processing \d+ cached transactions after sync", timeout=90)
            with open(a.path("dag", "0", "0")) as mine, open(b.path("dag", "0", "0")) as theirs:
                self.assertEqual(json.load(mine)["transactions"], json.load(theirs)["transactions"])

            # B learns the token list's file row from A's directory; its
            # content comes when A serves the vector to B, as A answers a
            # request for it. B lists the native coin signed by A's main
            # actor.
            wait_until(lambda: "TokensCache" in safe(lambda: dir_names(b, founder, ":Vector"), []), 90,
                       "B to learn the founder's token list", b.tail)
            wait_until(lambda: os.path.exists(b.path("actors", a_main[-2:], a_main)), 60,
                       "B to store A's main actor", b.tail)
            a.command(f"serve-vector {founder} TokensCache {b.stored_settings()['network_identifier']}")
            listed = wait_until(lambda: b.command("tokens", expect_ok=None)[0] and tokens(b), 60,
                                "B to hold the token list", b.tail)
            self.assertEqual(listed, [coin])
            self.assertTrue(row_verifies(listed[0], founder, tokens_file, public_key(b, a_main)))

            # A's reward lands on both.
            reward = claim(a)
            self.assertEqual((reward["sender"], reward["receiver"], reward["token"]), (founder, founder, MVTH))
            for node in (a, b):
                _, stored = wait_stored(node, reward["hash"])
                self.assertEqual((stored["type"], stored["sender"], stored["receiver"], stored["token"],
                                  stored["amount"]), (4, founder, founder, MVTH, reward["amount"]))

            # A pays B's main wallet from the reward.
            ok, text = a.command(f"transfer {founder} {b_main} 0.005")
            transfer = dict(pair.split("=") for pair in text.split())
            for node in (a, b):
                _, stored = wait_stored(node, transfer["hash"])
                self.assertEqual((stored["type"], stored["sender"], stored["receiver"], stored["token"],
                                  stored["amount"]), (1, founder, b_main, MVTH, "0.005"))

            # C, light in both modes, claims only with a raised factor; B
            # checks the claim and passes it on to A.
            c.start("--login", "carol", "--password", "carol-pw", "--registration", "--dag-mode", "light",
                    "--dfs-mode", "light", driver=True)
            c_system = actors(c)["system"]
            self.assertEqual(c.command("koef 1.25")[1], "1.25")
            reward_c = claim(c)
            self.assertEqual((reward_c["sender"], reward_c["receiver"]), (c_system, c_system))
            for node in (b, a):
                wait_stored(node, reward_c["hash"])

            # A forged claim for someone else is refused before B's ledger
            # sees it: not stored, not answered, not passed on.
            ok, text = c.command(f"forge-reward 0.5 {b_main}")
            forged = text.split("=")[1]
            # A claim above the ledger's limit is refused by B's ledger,
            # which answers it, and goes no further.
            ok, text = c.command("forge-reward 4")
            too_big = text.split("=")[1]
            c.wait_for_log(r"\[Dag\] Our transaction not approved: .* / " + too_big +
                           r", TransactionProveError::BigReward", timeout=60)
            b.wait_for_log(r"\[Dag\] Transaction not approved: Transaction \{ .*hash: \"" + too_big)
            # Later traffic has had its chance to go wherever it would go.
            reward_again = claim(c)
            for node in (b, a):
                wait_stored(node, reward_again["hash"])
            for node in (a, b, c):
                stored = transactions(node)
                self.assertNotIn(forged, stored)
                self.assertNotIn(too_big, stored)
            # (C may also reach A directly: A judges the claims the same way.)
            self.assertNotIn(forged, b.log() + a.log())
            self.assertNotRegex(c.log(), r"Our transaction (not )?approved: .* / " + forged)

            # A issues a token: its InitContract from A's wallet to the new
            # Service actor, with the token's description in its meta.
            ok, text = a.command("create-token MyToken MTK 1000 #ff0000")
            token = dict(pair.split("=") for pair in text.split())
            def init_contract(node):
                for _, (path, stored) in transactions(node).items():
                    if stored["type"] == 2 and stored["receiver"] == token["token"]:
                        return path, stored
                return None
            for node in (a, b):
                path, stored = wait_until(lambda: init_contract(node), 90,
                                          f"the token's InitContract on {node.name}", node.tail)
                self.assertEqual((stored["sender"], stored["token"], stored["amount"]),
                                 (token["owner"], token["token"], "3e8"))
                self.assertEqual(stored["meta"], '{"name":"MyToken","ticker":"MTK","color":"#ff0000"}')
            # Once stored, the owner keeps the token's description in its
            # directory, and B holds its row.
            owner = token["owner"]
            def descriptions(node):
                return safe(lambda: node.query(os.path.join("dfs", owner, ".dir"),
                                               "select file_id, state from Files where folder = ':Contracts' "
                                               "and name = 'token-description.json'"), [])
            (file_id, state), = wait_until(lambda: descriptions(a), 60, "A to store the description", a.tail)
            self.assertEqual(state, 2)
            with open(a.path("dfs", owner, file_id)) as file:
                self.assertEqual(file.read(), json.dumps(
                    {"token_id": token["token"], "owner_id": owner, "count": "3e8", "name": "MyToken",
                     "ticker": "MTK", "color": "#ff0000", "smart": "", "section_id": os.path.basename(path),
                     "tx_hash": stored["hash"]}, separators=(",", ":")))
            wait_until(lambda: [row[0] for row in descriptions(b)] == [file_id], 60,
                       "B to hold the description's row", b.tail)
            self.assertEqual(descriptions(a), [(file_id, 2)])

            for node in (a, b, c):
                self.assertEqual(node.stop(), 0)
            # The founder's login never reached a log.
            self.assertNotIn(FOUNDER_LOGIN, a.all_logs())


if __name__ == "__main__":
    halvory_bed.main(deadline=360)
