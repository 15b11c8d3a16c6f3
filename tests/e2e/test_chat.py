#!/usr/bin/python3
"""A dialogue between two users of a founded network: A invites B, B's node
takes the invitation by itself, both write and read the chat, a third node
holds the chat's rows without reading them, and invitations that name
someone else's vector or a malformed owner change nothing; on real processes
driven through the test driver."""

import base64
import json
import os
import secrets
import time
import unittest

import halvory_bed
from halvory_bed import Bed, wait_until
from test_dfs_store import rows
from test_network_founding import FOUNDER_LOGIN, actors, safe

INVITE_FOLDER = ":DApp:Chat:Invite"
READY, REMOVED = 2, 0
CREATED, INVITE, JOINED = 1, 2, 3
VECTOR = 30


def templates_ready(node, network):
    found = safe(lambda: node.query(os.path.join("dfs", network, ".dir"),
                                    "select name from Files where folder = ':CollectionTemplate' and state = ?",
                                    (READY,)), [])
    return {"MyChats", "Chat"} <= {name for (name,) in found}


def invitations(node, owner):
    """The invitation rows of the owner's directory on the node (its files
    that are not vectors: a removal clears the folder): file id -> state."""
    return {file_id: row["state"] for file_id, row in safe(lambda: rows(node, owner), {}).items()
            if row["type"] != VECTOR and row["folder"] in (INVITE_FOLDER, None)}


def messages(node, owner, file_id, plain=False):
    ok, text = node.command(f"chat-messages {owner} {file_id}" + (" plain" if plain else ""), expect_ok=None)
    return json.loads(text) if ok else None


def chat_list(node):
    ok, text = node.command("chat-list", expect_ok=None)
    return json.loads(text) if ok else None


def vector_authors(node, owner, file_id):
    """The authors of the vector's rows on the node, in row order."""
    path = os.path.join("dfs", owner, file_id)
    if not os.path.exists(node.path(path)):
        return []
    return [actor for (actor,) in safe(lambda: node.query(path, "select actor from Vector order by timestamp"), [])]


def invitation_text(owner, file_id):
    key = base64.urlsafe_b64encode(secrets.token_bytes(32)).decode().rstrip("=")
    return json.dumps({"owner_id": owner, "file_id": file_id, "chat_key": key}, separators=(",", ":"))


class Chat(unittest.TestCase):
    def test_dialogue_between_two_nodes(self):
        with Bed(halvory_bed.PROGRAM, nodes=3, tmpfs="40g") as bed:
            a, b, c = bed.nodes
            b.settings["first_node"] = a.address
            c.settings["first_node"] = b.address

            a.start("--login", FOUNDER_LOGIN, "--password", "pw", driver=True, account=False)
            network = a.command(f"new-network {FOUNDER_LOGIN} founder-pw")[1].split("=")[1]
            a_main = actors(a)["main"]
            a.command("chat-watch")
            b.start("--login", "bob", "--password", "bob-pw", "--registration", driver=True)
            b.command("chat-watch")
            b_main = actors(b)["main"]
            c.start("--login", "carol", "--password", "carol-pw", "--registration", driver=True)
            c_main = actors(c)["main"]

            wait_until(lambda: templates_ready(b, network), 120, "B to hold the chat templates", b.tail)
            for node, actor in ((a, b_main), (c, a_main), (c, b_main)):
                wait_until(lambda: os.path.exists(node.path("actors", actor[-2:], actor)), 90,
                           f"{node.name} to store actor {actor}", node.tail)

            # A opens a dialogue with B; B's node takes the invitation by
            # itself, removes it and joins.
            made = dict(pair.split("=") for pair in a.command(f"chat-dialogue {b_main}")[1].split())
            chat = made["file_id"]
            self.assertEqual(made["owner"], a_main)
            b.wait_for_log(rf"\[Driver\] chatAdded {a_main} {chat} {a_main}", timeout=120)
            for node in (a, b):
                wait_until(lambda: list(invitations(node, b_main).values()) == [REMOVED], 60,
                           f"the invitation to be a tombstone on {node.name}", node.tail)
            joined = wait_until(lambda: [m for m in messages(a, a_main, chat) or [] if m.get("type") == JOINED], 60,
                                "B's Joined in A's chat", a.tail)
            self.assertEqual([(m["actor"], m["data"]) for m in joined], [(b_main, b_main)])

            # Each writes a text once C holds the chat's vector; both read
            # the whole chat in order.
            wait_until(lambda: safe(lambda: rows(c, a_main), {}).get(chat, {}).get("state") == READY, 60,
                       "the chat's vector on C", c.tail)
            a.command(f"chat-text {a_main} {chat} hello-from-a")
            wait_until(lambda: len(messages(b, a_main, chat) or []) == 4, 60, "A's text on B", b.tail)
            b.command(f"chat-text {a_main} {chat} hello-from-b")
            expected = [(CREATED, a_main, None), (INVITE, a_main, b_main), (JOINED, b_main, b_main),
                        (None, a_main, "hello-from-a"), (None, b_main, "hello-from-b")]
            for node in (a, b):
                wait_until(lambda: len(messages(node, a_main, chat) or []) == 5, 60,
                           f"the whole chat on {node.name}", node.tail)
                self.assertEqual([(m.get("type"), m["actor"], m.get("data")) for m in messages(node, a_main, chat)],
                                 expected)
            (entry,) = chat_list(a)
            self.assertEqual((entry["owner_id"], entry["file_id"], entry["peer_id"]), (a_main, chat, b_main))
            (entry,) = chat_list(b)
            self.assertEqual((entry["owner_id"], entry["file_id"], entry["peer_id"]), (a_main, chat, a_main))
            self.assertNotIn("chat_type", entry)
            a.wait_for_log(rf"\[Driver\] messageAdded {a_main} {chat} \w+ {b_main} -")
            b.wait_for_log(rf"\[Driver\] messageAdded {a_main} {chat} \w+ {a_main} -")

            # C holds the texts' rows but cannot read them.
            wait_until(lambda: vector_authors(c, a_main, chat)[-2:] == [a_main, b_main], 60,
                       "the texts' rows on C", c.tail)
            def plain_read():
                # None while C replaces its copy of the vector with a newer one.
                read = messages(c, a_main, chat, plain=True)
                return None if read is None else (read,)
            (read,) = wait_until(plain_read, 30, "C's plain read of the chat", c.tail)
            self.assertEqual(read, [])

            # C's own dialogue with A gives C a vector of its own.
            wait_until(lambda: templates_ready(c, network), 120, "C to hold the chat templates", c.tail)
            c_chat = dict(pair.split("=") for pair in c.command(f"chat-dialogue {a_main}")[1].split())["file_id"]
            wait_until(lambda: safe(lambda: rows(b, c_main), {}).get(c_chat, {}).get("state") == READY, 60,
                       "C's vector on B", b.tail)

            # Invitations from A that name C's vector, or an owner of 41
            # characters: B applies neither, writes nothing, keeps both files.
            forged = [a.command(f"chat-invite-file {b_main} {text}")[1].split("=")[1]
                      for text in (invitation_text(c_main, c_chat), invitation_text(a_main + "0", chat))]
            wait_until(lambda: all(invitations(b, b_main).get(f) == READY for f in forged), 60,
                       "B to hold both forged invitations", b.tail)
            time.sleep(3)
            self.assertTrue(b.running())
            self.assertEqual(len(chat_list(b)), 1)
            self.assertEqual({f: invitations(b, b_main)[f] for f in forged}, {f: READY for f in forged})
            self.assertNotIn(b_main, vector_authors(b, c_main, c_chat))
            self.assertNotIn(b_main, vector_authors(c, c_main, c_chat))
            self.assertNotRegex(b.log(), rf"chatAdded {c_main}")

            for node in (a, b, c):
                self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    halvory_bed.main(deadline=360)
