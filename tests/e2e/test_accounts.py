#!/usr/bin/python3
"""Registration, login, seed and profile-file imports on the real program."""

import json
import os
import re
import unittest

import halvory_bed
from halvory_bed import Bed

LOGIN = "frank"
PASSWORD = "s3cret pass"
STARTED = r"Your node successfully started"
WRONG_CREDENTIALS = "The username or password entered is incorrect. Please try again"


def credentials(login=LOGIN, password=PASSWORD):
    return ("--login", login, "--password", password)


def profile_set(node):
    with open(node.path("profiles", "profiles")) as file:
        return json.load(file)


def registered(node):
    """Registers on a fresh node; returns (system id, phrase, hex)."""
    node.start(*credentials(), "--registration")
    node.wait_for_log(STARTED)
    phrase = node.wait_for_log(r"^Mnemonic phrase: ((?:[a-z]+ ){23}[a-z]+)$", source="stdout").group(1)
    hex_seed = re.search(r"^Hex \(encrypted with login and password\): ([0-9a-f]{96})$", node.stdout(),
                         re.MULTILINE).group(1)
    ids = profile_set(node)
    assert len(ids) == 1, ids
    return ids[0], phrase, hex_seed


class Accounts(unittest.TestCase):
    def test_registration_login_and_refusals(self):
        with Bed(halvory_bed.PROGRAM) as bed:
            node = bed.nodes[0]
            system, phrase, hex_seed = registered(node)
            self.assertEqual(node.stop(), 0)

            # The recovery data reached the terminal only.
            words = phrase.split()
            logs = node.all_logs()
            self.assertNotIn(hex_seed, logs)
            for i in range(len(words) - 2):
                self.assertNotIn(" ".join(words[i:i + 3]), logs)

            # The system actor is stored: its file and its row.
            self.assertIn(os.path.join(system[-2:], system), node.files("actors"))
            rows = [row[0] for row in node.query("actors/actors", "SELECT id FROM Actors")]
            self.assertIn(system, rows)

            # A new process with the same credentials loads the same actors.
            node.start(*credentials())
            node.wait_for_log(r"\[Info\] .*\] Login successfully$")
            node.wait_for_log(STARTED)
            self.assertNotIn("Mnemonic phrase", node.stdout())
            self.assertEqual(node.stop(), 0)
            self.assertEqual(profile_set(node), [system])
            self.assertEqual(sorted(row[0] for row in node.query("actors/actors", "SELECT id FROM Actors")),
                             sorted(rows))

            # Registration for an existing profile only logs in.
            node.start(*credentials(), "--registration")
            node.wait_for_log(r"Registration not required, just login\n.*Login successfully")
            self.assertEqual(node.stop(), 0)
            self.assertEqual(profile_set(node), [system])

            # A wrong password, or a login differing in case: status 255.
            for args in (credentials(password="wrong"), credentials(login=LOGIN.upper())):
                with self.subTest(args=args[1]):
                    node.start(*args)
                    self.assertEqual(node.wait_for_exit(), 255)
                    self.assertIn("Error: Incorrect login or password", node.log())
                    self.assertNotIn(STARTED, node.log())

    def test_no_profile_without_registration(self):
        with Bed(halvory_bed.PROGRAM) as bed:
            node = bed.nodes[0]
            node.start(*credentials())
            self.assertEqual(node.wait_for_exit(), 1)
            self.assertIn("Warning: No profile files found. Use --registration to create new profile", node.log())

    def test_recovery_imports(self):
        with Bed(halvory_bed.PROGRAM, nodes=4) as bed:
            origin, by_phrase, by_hex, by_file = bed.nodes
            system, phrase, hex_seed = registered(origin)
            self.assertEqual(origin.stop(), 0)
            export = os.path.join(bed.folder, "export.profile")
            with open(origin.path("profiles", system + ".profile")) as source, open(export, "w") as target:
                target.write(source.read())

            # Seed phrase typed with stray blanks, and the hex seed.
            for node, typed in ((by_phrase, "1\n  " + phrase.replace(" ", "  ") + " \n"), (by_hex, f"2\n{hex_seed}\n")):
                with self.subTest(node=node.name):
                    node.start(*credentials(), "--import-phrase", stdin=typed)
                    node.wait_for_log(r"Import completed successfully")
                    node.wait_for_log(r"Login successfully")
                    self.assertEqual(node.stop(), 0)
                    self.assertEqual(profile_set(node), [system])
                    self.assertNotIn(" ".join(phrase.split()[:3]), node.all_logs())

            # The profile file: a wrong password ends the run with status 1.
            by_file.start(*credentials(password="wrong"), "--import-profile", export)
            self.assertEqual(by_file.wait_for_exit(), 1)
            self.assertIn(f"Import operation failed: {WRONG_CREDENTIALS}", by_file.log())
            self.assertFalse(os.path.exists(by_file.path("profiles", "profiles")))
            by_file.start(*credentials(), "--import-profile", export)
            by_file.wait_for_log(r"Profile successfully imported!")
            by_file.wait_for_log(r"Login successfully")
            self.assertEqual(by_file.stop(), 0)
            self.assertEqual(profile_set(by_file), [system])

    def test_refused_seed_dialogue(self):
        with Bed(halvory_bed.PROGRAM) as bed:
            node = bed.nodes[0]
            node.start(*credentials(), "--import-phrase", "--registration", stdin="")
            self.assertEqual(node.wait_for_exit(), 1)
            self.assertIn("Invalid choice: . Please enter 1 or 2.", node.log())
            self.assertFalse(os.path.exists(node.path("profiles", "profiles")))


if __name__ == "__main__":
    halvory_bed.main(deadline=300)
