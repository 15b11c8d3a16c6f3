#!/usr/bin/python3
"""Two people at their consoles: a founder's node and a newcomer's, each the
real program in a tmux pane, coins and a file moving between them through
the commands typed at the prompt, and the lines each screen shows."""

import os
import re
import time
import unittest
from decimal import Decimal

import halvory_bed
from halvory_bed import Bed
from test_console import HELP, LINE, STARTED, answer
from test_network_founding import claim, transactions, wait_stored

ONLINE = "Halvory decentralized network is online"
OFFLINE = "Halvory decentralized network is offline"
TRANSFER = Decimal("1.25")


def pair_amount(text):
    """An amount in the stored pair form ("c.5" is 12.5, "0.0e" is 0.014)."""
    sign = -1 if text.startswith("-") else 1
    whole, _, fraction = text.lstrip("-").partition(".")
    value = Decimal(int(whole, 16))
    if fraction:
        digits = fraction.lstrip("0")
        zeros = len(fraction) - len(digits)
        value += Decimal("0." + "0" * zeros + str(int(digits, 16)))
    return sign * value


def shown_amount(value):
    """An amount as the wallet list prints it: decimal, at most four places."""
    text = format(value, "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    if "." in text:
        text = text[:text.index(".") + 5]
    return text


def rewards_of(node, actor):
    return sum((pair_amount(tx["amount"]) for _, tx in transactions(node).values()
                if tx["type"] == 4 and tx["receiver"] == actor), Decimal(0))


def console_lines(node, text):
    """The console lines on the node's screen whose message is text."""
    return [line for line in node.screen().splitlines() if (m := LINE.match(line)) and m.group(1) == text]


class ConsoleNetwork(unittest.TestCase):
    def test_transfer_and_file_between_two_consoles(self):
        with Bed(halvory_bed.PROGRAM, nodes=2, tmpfs="40g") as bed:
            a, b = bed.nodes
            b.settings["first_node"] = a.address

            # A founds the network and keeps a file, so that its rewards count
            # stored data.
            a.start("--login", "a", "--password", "pa", driver=True, account=False)
            founder = a.command("new-network a pa")[1].split("=")[1]
            seed = os.path.join(a.folder, "seed.txt")
            with open(seed, "w") as file:
                file.write("stored before the rewards\n")
            a.command(f"store {founder} {founder} {seed} - seed.txt plain")

            # B registers at its console, as a person would.
            b.start_in_pane("--login", "b", "--password", "pb", "--registration")
            b_main = b.wait_for_log(r"\[Accounts\] Created new profile\. System: \w+, main: (\w+)").group(1)
            b.wait_for_log(STARTED)
            b.wait_for_log(r"\[Dag\] Processing \d+ cached transactions after sync", timeout=90)

            # A's rewards land on both, until they cover the transfer.
            for _ in range(6):
                if rewards_of(a, founder) >= TRANSFER:
                    break
                reward = claim(a)
                for node in (a, b):
                    wait_stored(node, reward["hash"])
            rewards = rewards_of(a, founder)
            self.assertGreaterEqual(rewards, TRANSFER)
            self.assertEqual(a.stop(), 0)

            # A comes back in the same folder, at its console, first node B.
            a.settings["first_node"] = b.address
            a.start_in_pane("--login", "a", "--password", "pa")
            a.wait_for_log(STARTED)
            a.wait_for_screen(r"^\[[\d:.]+\] " + ONLINE + "$", timeout=60)
            self.assertEqual(answer(a, "help", r"written in double quotes"), HELP)

            sent = answer(a, f"wallet transfer {founder} {b_main} 1.25", r"^Transaction sent$")
            self.assertIn("Transaction sent", sent)
            mine = f"Transaction. Sender: {founder}, receiver: {b_main}, amount: "
            a.wait_for_screen(r"^\[[\d:.]+\] " + re.escape(mine + "-1.25") + "$", timeout=90)
            b.wait_for_screen(r"^\[[\d:.]+\] " + re.escape(mine + "1.25") + "$", timeout=90)
            self.assertIn(f"{b_main} 1.25 MVTH", answer(b, "wallet list", "^" + b_main + " "))
            listed = answer(a, "wallet list", "^" + founder + " ")
            self.assertIn(f"{founder} {shown_amount(rewards - TRANSFER)} MVTH", listed)

            # A file added at A's console reaches B's directory.
            note = os.path.join(a.folder, "hello.txt")
            with open(note, "w") as file:
                file.write("hello from the console\n")
            added = answer(a, f"dfs add {note}", r"^File id: |^Failed to add")
            self.assertEqual(added[-4:-1], [f"File path: {note}", "File name: hello.txt",
                                            "File: hello.txt added successfully"])
            file_id = a.wait_for_log(r'\[Console/DFS\] Added \S+ \{ actor_id: \w+, file_id: "(\w+)"').group(1)
            self.assertEqual(added[-1], f"File id: {file_id}")
            b.wait_for_log(r'\[Console/DFS\] Added \S+ \{ actor_id: \w+, file_id: "' + file_id + '"', timeout=90)

            for receiver in ("c" * 41, "xyz"):
                self.assertEqual(answer(a, f"wallet transfer {founder} {receiver} 1", r"Can not create"),
                                 [f'Can not create transaction: the receiver "{receiver}" is not an address '
                                  "(40 hexadecimal digits)"])

            # B leaves: A, alone, reports being offline once.
            b.type("quit")
            self.assertEqual(b.wait_for_exit(), 0)
            self.assertEqual(*b.terminal_settings())
            a.wait_for_screen(r"^\[[\d:.]+\] " + OFFLINE + "$", timeout=60)
            # The connectivity check repeats: give it a few rounds to repeat
            # the line, which it must not.
            time.sleep(4)
            self.assertEqual(len(console_lines(a, OFFLINE)), 1)
            self.assertEqual(len(console_lines(a, ONLINE)), 1)

            # Ctrl-C raises SIGINT: A ends in order, its terminal as it was.
            a.key("C-c")
            self.assertEqual(a.wait_for_exit(), 0)
            self.assertIn("Signal achieved:  Interrupt", a.log())
            self.assertEqual(*a.terminal_settings())


if __name__ == "__main__":
    halvory_bed.main(deadline=380)
