#!/usr/bin/python3
"""A connected peer sends a node an envelope of 20 MB whose relay element is
an array of 20 million nils (tests/net/python_peer.py, scenario "nils"). The
node refuses it as undecodable, stays up, answers a later peer, and its peak
memory grows by a bounded amount instead of the 480 MB the nils would take
as unpacked objects."""

import json
import os
import subprocess
import unittest

import nacl.bindings

import halvory_bed
from halvory_bed import Bed, PEER_PORT, PYTHON

PEER = os.path.join(halvory_bed.HERE, "..", "net", "python_peer.py")
STARTED = r"Your node successfully started"
LISTENING = r"\[WS\] Start listening: "
REFUSED = r"\[NetworkManager\] message_received: can't deserialize message body"
NILS = 20_000_000
# What the node may add to its peak while it takes the frame in: the frame
# passes through a few buffers of its size (the socket's, the opened box,
# the envelope's copy), and the sanitizer build keeps freed ones a while.
# The unpacked nils alone would take 480 MB.
PEAK_GROWTH_BOUND = 12 * NILS


def memory_kib(pid, key):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {key} for {pid}")


def run_peer(bed, node, scenario, options):
    """Runs the Python peer against the node from the bridge namespace and
    returns its events."""
    _, secret = nacl.bindings.crypto_sign_keypair()
    url = f"ws://{node.address}:{PEER_PORT}"
    done = subprocess.run(
        bed.bridge.command([PYTHON, PEER, scenario, url, secret.hex(), "00" * 32, json.dumps(options)]),
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    return [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]


class HostileFrames(unittest.TestCase):
    def test_nil_frame_is_refused_and_the_node_goes_on(self):
        with Bed(halvory_bed.PROGRAM) as bed:
            node = bed.nodes[0]
            node.start("--login", "alice", "--password", "alice pw", "--registration")
            node.wait_for_log(STARTED)
            node.wait_for_log(LISTENING)
            before = memory_kib(node.pid, "VmHWM")

            events = run_peer(bed, node, "nils", {"nils": NILS, "linger": 1})
            kinds = [event["event"] for event in events]
            self.assertIn("sent", kinds, events)
            node.wait_for_log(REFUSED, timeout=60)
            self.assertTrue(node.running())
            grown = (memory_kib(node.pid, "VmHWM") - before) * 1024
            self.assertLess(grown, PEAK_GROWTH_BOUND)

            # A later peer gets the node's key and handshake.
            events = run_peer(bed, node, "handshake", {})
            self.assertIn("handshake", [event["event"] for event in events], events)

            self.assertEqual(node.stop(), 0)
            node.check_sanitizers()


if __name__ == "__main__":
    halvory_bed.main(deadline=300)
