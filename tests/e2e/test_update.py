#!/usr/bin/python3
"""The update check at start against the bed's update service: a signed
archive of a newer version is installed into the folder the program was
started from and the run ends; anything unsigned or unsafe is installed
nowhere and the node starts. Signatures are made with python3-nacl over the
b3sum of the archive; archives are built with Python's tarfile."""

import hashlib
import io
import json
import os
import stat
import subprocess
import tarfile
import unittest

import nacl.signing

import halvory_bed
from halvory_bed import Bed, program_version

STARTED = r"Your node successfully started"
KEY = nacl.signing.SigningKey(bytes([7] * 32))
OTHER_KEY = nacl.signing.SigningKey(bytes([8] * 32))
PUBLIC_KEY = KEY.verify_key.encode().hex()


def newer(version):
    """The version with its last number raised."""
    parts = version.split(".")
    parts[-1] = str(int(parts[-1]) + 1)
    return ".".join(parts)


def archive_bytes(members):
    """members: (name, kind, data, mode) with kind "file", "dir" or "symlink"."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz", format=tarfile.GNU_FORMAT) as tar:
        for name, kind, data, mode in members:
            info = tarfile.TarInfo(name)
            info.mode = mode
            info.uid = info.gid = 4321
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            elif kind == "symlink":
                info.type = tarfile.SYMTYPE
                info.linkname = data
                tar.addfile(info)
            else:
                content = data.encode()
                info.size = len(content)
                tar.addfile(info, io.BytesIO(content))
    return buffer.getvalue()


def signature(data, key):
    digest = subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True, check=True).stdout
    return key.sign(digest.strip()).signature.hex()


def publish(bed, version, members, key=KEY):
    """Announces the version and puts its archive (and, with a key, the
    signature) on the update service."""
    for name in os.listdir(os.path.join(bed.update_folder, "assets")):
        os.remove(os.path.join(bed.update_folder, "assets", name))
    path = os.path.join(bed.update_folder, "assets", f"Veltrane_Console_{version}.tar.gz")
    if members is not None:
        data = archive_bytes(members)
        with open(path, "wb") as file:
            file.write(data)
        if key is not None:
            with open(path + ".sig", "w") as file:
                file.write(signature(data, key) + "\n")
    with open(os.path.join(bed.update_folder, "version.json"), "w") as file:
        json.dump({"version": version}, file)


def digest(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def listing(folder):
    found = set()
    for directory, folders, files in os.walk(folder):
        for name in folders + files:
            found.add(os.path.relpath(os.path.join(directory, name), folder))
    return found


class Updates(unittest.TestCase):
    def test_a_signed_archive_is_installed_in_the_start_folder(self):
        with Bed(halvory_bed.PROGRAM) as bed:
            node = bed.nodes[0]
            node.settings["update_public_key"] = PUBLIC_KEY
            version = newer(program_version(bed.program))
            publish(bed, version, [("veltrane", "file", "new program", 0o755),
                                   ("helper", "file", "set-uid helper", 0o4755)])
            build_program = digest(bed.program)

            node.start("--login", "a", "--password", "pa", "--registration")
            self.assertEqual(node.wait_for_exit(60), 0)
            out = node.stdout()
            position = 0
            for line in (f"New version available: {version}", "Downloading update...", "Extract archive...",
                         "Done. Please, restart"):
                found = out.find(line, position)
                self.assertGreaterEqual(found, 0, f"{line!r} in order in\n{out[-3000:]}")
                position = found
            # No node: the data folder was never entered.
            self.assertEqual(node.log_files(), [])
            self.assertNotIn("Write data to folder", out)

            for name, content in (("veltrane", "new program"), ("helper", "set-uid helper")):
                path = os.path.join(node.folder, name)
                with open(path) as file:
                    self.assertEqual(file.read(), content)
                info = os.lstat(path)
                self.assertEqual(info.st_uid, 0, name)
                self.assertEqual(info.st_mode & (stat.S_ISUID | stat.S_ISGID), 0, name)
            self.assertEqual(digest(bed.program), build_program)
            self.assertFalse([name for name in os.listdir(node.folder) if name.startswith("Veltrane_Update")])
            self.assertEqual(bed.stubs.text().count(f"update GET /assets/apps/Veltrane_Console_{version}.tar.gz "), 1)

    def test_unsigned_or_unsafe_archives_are_refused_and_the_node_starts(self):
        with Bed(halvory_bed.PROGRAM) as bed:
            node = bed.nodes[0]
            node.settings["update_public_key"] = PUBLIC_KEY
            version = newer(program_version(bed.program))
            good = [("veltrane", "file", "new program", 0o755)]
            stale = archive_bytes([("veltrane", "file", "stale program", 0o755)])
            cases = [
                ("signed by another key", lambda: publish(bed, version, good, OTHER_KEY)),
                ("no signature", lambda: publish(bed, version, good, None)),
                ("a parent member", lambda: publish(bed, version, good + [("../x", "file", "x", 0o644)])),
                ("an absolute member", lambda: publish(bed, version, [("/tmp/halvory-update-x", "file", "x", 0o644)])),
                ("a symbolic link", lambda: publish(bed, version, [("veltrane", "symlink", "/bin/sh", 0o777)])),
                ("a stale archive and no download", lambda: publish(bed, version, None)),
            ]
            with open(os.path.join(node.folder, "Veltrane_Update.tar.gz"), "wb") as file:
                file.write(stale)
            beside = sorted(os.listdir(bed.folder))

            first = True
            for name, prepare in cases:
                with self.subTest(case=name):
                    prepare()
                    args = ["--login", "a", "--password", "pa"] + (["--registration"] if first else [])
                    first = False
                    node.start(*args)
                    node.wait_for_log(STARTED, timeout=60)
                    self.assertIn(f"New version available: {version}", node.stdout())
                    self.assertIn("[Updater] Update not installed: ", node.stdout())
                    self.assertNotIn("Done. Please, restart", node.stdout())
                    # The program is still the build's, and nothing landed
                    # outside the start folder.
                    self.assertTrue(os.path.samefile(node.program, bed.program))
                    self.assertEqual(sorted(os.listdir(bed.folder)), beside)
                    self.assertFalse(os.path.exists("/tmp/halvory-update-x"))
                    # No staging folder is left; the stale archive is as it was.
                    self.assertEqual([n for n in listing(node.folder) if n.startswith("Veltrane_Update")],
                                     ["Veltrane_Update.tar.gz"])
                    with open(os.path.join(node.folder, "Veltrane_Update.tar.gz"), "rb") as file:
                        self.assertEqual(file.read(), stale)
                    self.assertEqual(node.stop(), 0)

            # The usage report was accepted at the first start: one PATCH in all.
            self.assertEqual(bed.stubs.text().count("update PATCH /vpn/increment-statistic"
                                                    "?app_system=MINING_LINUX_CLIENT_ARCHIVE "), 1)
            # Only the bed's own addresses were asked.
            for line in bed.stubs.lines()[1:]:
                self.assertRegex(line, r" from 198\.18\.0\.\d+$")


if __name__ == "__main__":
    halvory_bed.main(deadline=360)
