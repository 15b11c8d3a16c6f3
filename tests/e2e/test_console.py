#!/usr/bin/python3
"""The interactive console as a person uses it: the real program in a tmux
pane, commands typed with send-keys, the screen read back."""

import json
import os
import re
import subprocess
import unittest

import halvory_bed
from halvory_bed import Bed

STARTED = r"Your node successfully started"
LINE = re.compile(r"^\[\d\d:\d\d:\d\d\.\d{3}\] (.*)$")

HELP = [
    "Available commands:",
    "  wallet list                          : List of available wallets",
    "  section count                        : Show the number of sections",
    "  dfs count size                       : Show the total Dfs size",
    "  dfs add <file_path>                  : Add a file to the Dfs",
    "  dfs remove <file_id>                 : Remove a file from the Dfs",
    "  wallet add [name]                    : Create a wallet, with a name or without",
    "  wallet rename <wallet_id> <name>     : Rename a wallet",
    "  wallet transfer <from> <to> <amount> : Transfer funds between wallets",
    "  export file <folder>                 : Export profile",
    "  export phrase                        : Export mnemonic phrase",
    "  export hex                           : Export hex",
    "  exit quit                            : Exit the application",
    "  help                                 : Show this help message",
    'An argument that holds blanks is written in double quotes: dfs add "/tmp/my file.txt"',
]


def profile_set(node):
    with open(node.path("profiles", "profiles")) as file:
        return json.load(file)


def answer(node, command, last_pattern, count=1, timeout=30):
    """Types the command and returns the console lines printed after it, once
    count lines match last_pattern."""
    marker = f"> {command}".rstrip()
    node.type(command)

    def lines_after():
        screen = node.screen().splitlines()
        starts = [i for i, line in enumerate(screen) if line.rstrip() == marker]
        if not starts:
            return None
        found = [m.group(1) for m in (LINE.match(line) for line in screen[starts[-1] + 1:]) if m]
        return found if sum(1 for line in found if re.search(last_pattern, line)) >= count else None

    return halvory_bed.wait_until(lines_after, timeout, f"the answer to {command!r}",
                                  lambda: f"\n--- screen:\n{node.screen()[-3000:]}")


class Console(unittest.TestCase):
    def test_commands_at_the_prompt(self):
        with Bed(halvory_bed.PROGRAM) as bed:
            node = bed.nodes[0]
            node.start_in_pane("--login", "b", "--password", "pb", "--registration")
            node.wait_for_log(STARTED)
            node.wait_for_screen(r"^> $")

            self.assertEqual(answer(node, "help", r"written in double quotes"), HELP)
            # The system and main actors, without balances yet.
            wallets = answer(node, "  wallet   list ", r" MVTH$", count=2)
            self.assertEqual(len(wallets), 2, wallets)
            self.assertTrue(all(re.fullmatch(r"[0-9a-f]{40} 0 MVTH", line) for line in wallets), wallets)
            self.assertEqual(answer(node, "HELP", r"Incorrect"), ['Incorrect command: "HELP"'])
            # A typo beside a command runs nothing.
            for typo in ("wallet address", "export phrases"):
                self.assertEqual(answer(node, typo, r"Incorrect"), [f'Incorrect command: "{typo}"'])
            self.assertNotIn("Mnemonic phrase", node.screen().split("> export phrases")[-1])

            # Files are read from the folder the program was started in (the
            # pane's, beside the program), and from home with "~".
            for folder, name in ((node.folder, "beside.txt"), (node.home, "at-home.txt")):
                with open(os.path.join(folder, name), "w") as file:
                    file.write(f"typed at the console: {name}\n")
            for typed, name in (("beside.txt", "beside.txt"), ("~/at-home.txt", "at-home.txt")):
                added = answer(node, f"dfs add {typed}", r"^File id: |^Failed to add")
                self.assertIn(f"File: {name} added successfully", added)

            # The issue of a wallet added after a rename: kept over a restart.
            main = node.wait_for_log(r"\[Accounts\] Created new profile\. System: \w+, main: (\w+)").group(1)
            self.assertEqual(answer(node, f"wallet rename {main} main", r"renamed"), ["Wallet renamed successfully"])
            node.type("wallet add after")
            address = node.wait_for_screen(r"^Address: ([0-9a-f]{40})\nName: after$").group(1)

            # The seed reaches the terminal, never the log file.
            node.type("export phrase")
            words = node.wait_for_screen(r"^Mnemonic phrase: ((?:[a-z]+ ){23}[a-z]+)$").group(1)
            self.assertNotIn(words, node.log())
            self.assertNotIn("Mnemonic phrase", node.log())

            node.type("quit")
            self.assertEqual(node.wait_for_exit(), 0)
            before, after = node.terminal_settings()
            self.assertEqual(before, after)

            node.start_in_pane("--login", "b", "--password", "pb")
            node.wait_for_log(STARTED)
            node.wait_for_screen(r"^> $")
            wallets = answer(node, "wallet list", r" MVTH$", count=3)
            self.assertEqual(len(wallets), 3, wallets)
            self.assertIn(f"{address} 0 MVTH", wallets)
            node.type("quit")
            self.assertEqual(node.wait_for_exit(), 0)

    def test_typed_names_secrets_and_a_second_profile(self):
        with Bed(halvory_bed.PROGRAM) as bed:
            node = bed.nodes[0]
            node.start("--login", "b", "--password", "pb", "--registration")
            node.wait_for_log(STARTED)
            self.assertEqual(node.stop(), 0)

            # Another password beside that profile would make a second one:
            # without a terminal to confirm it, nothing is made.
            node.start("--login", "b", "--password", "other", "--registration")
            self.assertEqual(node.wait_for_exit(), 1)
            self.assertIn("Registration not confirmed", node.log())
            self.assertEqual(len(profile_set(node)), 1)

            # At a terminal the user confirms it; then names in any script are
            # typed at the prompt.
            node.start_in_pane("--login", "b", "--password", "other", "--registration")
            node.wait_for_screen(r"Type yes to confirm:\s*$")
            node.type("yes")
            node.wait_for_log(STARTED)
            node.wait_for_screen(r"^> $")
            self.assertEqual(len(profile_set(node)), 2)
            node.type("wallet add café")
            node.wait_for_screen(r"^Name: café$")
            node.type("wallet add сбережения💰")
            node.wait_for_screen(r"^Name: сбережения💰$")
            self.assertEqual(answer(node, "wallet rename ffff nothing", r"not renamed"),
                             ['Wallet was not renamed: the wallet "ffff" is not an address (40 hexadecimal digits)'])
            node.type("quit")
            self.assertEqual(node.wait_for_exit(), 0)
            self.assertEqual(*node.terminal_settings())

            # A seed phrase is typed unseen; a wrong choice is asked again.
            phrase = subprocess.run([halvory_bed.PYTHON, "-c", "from mnemonic import Mnemonic; "
                                     "print(Mnemonic('english').generate(256))"],
                                    capture_output=True, text=True, check=True).stdout.strip()
            node.start_in_pane("--login", "c", "--password", "pc", "--import-phrase")
            node.wait_for_screen(r"Enter choice \(1 or 2\):\s*$")
            node.type("3")
            node.wait_for_screen(r"Invalid choice: 3\. Please enter 1 or 2\.\n.*Enter choice \(1 or 2\):\s*$")
            node.type("1")
            node.wait_for_screen(r"Enter seed phrase:\s*$")
            node.type(phrase)
            node.wait_for_log(r"Import completed successfully")
            node.wait_for_log(STARTED)
            node.wait_for_screen(r"^> $")
            words = phrase.split()
            screen = node.screen()
            for i in range(len(words) - 2):
                self.assertNotIn(" ".join(words[i:i + 3]), screen)
            self.assertEqual(len(profile_set(node)), 3)
            node.type("quit")
            self.assertEqual(node.wait_for_exit(), 0)
            self.assertEqual(*node.terminal_settings())

    def test_ctrl_c_with_and_without_the_signal_keys(self):
        with Bed(halvory_bed.PROGRAM) as bed:
            node = bed.nodes[0]
            node.start("--login", "b", "--password", "pb", "--registration")
            node.wait_for_log(STARTED)
            self.assertEqual(node.stop(), 0)

            # Ctrl-C raises SIGINT: the run ends in order.
            node.start_in_pane("--login", "b", "--password", "pb")
            node.wait_for_log(STARTED)
            node.wait_for_screen(r"^> $")
            node.key("C-c")
            self.assertEqual(node.wait_for_exit(), 0)
            self.assertIn("Signal achieved:  Interrupt", node.log())
            self.assertEqual(*node.terminal_settings())

            # Without the signal keys the byte reaches the console.
            node.start_in_pane("--login", "b", "--password", "pb", signal_keys=False)
            node.wait_for_log(STARTED)
            node.wait_for_screen(r"^> $")
            node.key("C-c")
            node.wait_for_screen(r"^Exiting\.\.\.$")
            self.assertEqual(node.wait_for_exit(), 0)
            self.assertNotIn("Signal achieved", node.log())
            self.assertEqual(*node.terminal_settings())


if __name__ == "__main__":
    halvory_bed.main(deadline=380)
