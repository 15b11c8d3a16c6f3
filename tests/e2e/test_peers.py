#!/usr/bin/python3
"""Nodes find each other: registration, first-node connection, handshake and
the exchange of actors, on real processes in the bed's namespaces."""

import json
import os
import unittest

import halvory_bed
from halvory_bed import Bed, wait_until

STARTED = r"Your node successfully started"
LISTENING = r"\[WS\] Start listening: "


def register(node, name):
    node.start("--login", name, "--password", name + " pw", "--registration")
    node.wait_for_log(STARTED)
    node.wait_for_log(LISTENING)
    with open(node.path("profiles", "profiles")) as file:
        (system,) = json.load(file)
    return system


def stores_actor(node, actor):
    """Whether the node holds the actor: its file under "actors" and its row."""
    if not os.path.exists(node.path("actors", actor[-2:], actor)):
        return False
    rows = node.query("actors/actors", "SELECT id FROM Actors WHERE id = ?", (actor,))
    return len(rows) == 1


def wait_stores(node, actors, timeout=40):
    wait_until(lambda: all(stores_actor(node, actor) for actor in actors), timeout,
               f"{node.name} to store {actors}", node.tail)


class Peers(unittest.TestCase):
    def test_three_nodes_learn_each_others_actors(self):
        with Bed(halvory_bed.PROGRAM, nodes=3) as bed:
            a, b, c = bed.nodes
            b.settings["first_node"] = a.address
            c.settings["first_node"] = b.address

            system_a = register(a, "alice")
            system_b = register(b, "bob")
            # Both ends completed the handshake and hold the other's system actor.
            wait_stores(a, [system_b])
            wait_stores(b, [system_a])
            self.assertIn(f"Country: United States", a.log())

            system_c = register(c, "carol")
            # C learns A through B (actor messages and the synchronisation of
            # actors); A learns C.
            wait_stores(c, [system_a, system_b])
            wait_stores(a, [system_c])
            wait_stores(b, [system_c])

            for node in (a, b, c):
                self.assertEqual(node.stop(), 0)
                self.assertNotIn("Mnemonic phrase", node.all_logs())

            # Only the bed's own addresses were asked.
            for line in bed.stubs.lines()[1:]:
                self.assertRegex(line, r" from 198\.18\.0\.\d+$")


if __name__ == "__main__":
    halvory_bed.main(deadline=300)
