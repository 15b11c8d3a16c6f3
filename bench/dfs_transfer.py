#!/usr/bin/python3
"""DFS transfer rate: a 100,000,000-byte file stored on node A is downloaded
by node B on the test bed (two namespaces on one bridge). The time is taken
on B from the first fragment written (the partial file appears) to the
driver's "downloaded" line, and set against the holder's cap (4 serving
threads, each sleeping 100 ms after every 256,000-byte fragment: 10,240,000
bytes/s) and against a raw TCP copy of the same bytes between the same two
namespaces in the same run.

Run as root from the repository: bench/dfs_transfer.py. It builds the program
and the test driver without sanitisers (build-bench) unless --program and
--driver are given."""

import argparse
import glob
import os
import re
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import halvory_bed  # noqa: E402
from halvory_bed import Bed, wait_until  # noqa: E402

SIZE = 100_000_000
CAP = 4 * 256_000 * 10  # bytes/s
LISTENING = r"\[WS\] Start listening: "
TCP_PORT = 17_999

RECEIVER = r"""
import socket, sys, time
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("0.0.0.0", int(sys.argv[1])))
server.listen(1)
print("listening", flush=True)
server.settimeout(60)
connection, _ = server.accept()
connection.settimeout(60)
total, first = 0, None
while True:
    chunk = connection.recv(1 << 20)
    if not chunk:
        break
    if first is None:
        first = time.monotonic()
    total += len(chunk)
print(total, time.monotonic() - first, flush=True)
"""

SENDER = r"""
import socket, sys
with open(sys.argv[3], "rb") as file:
    data = file.read()
connection = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=60)
connection.sendall(data)
connection.close()
"""


def build():
    folder = os.path.join(ROOT, "build-bench")
    subprocess.run(["cmake", "-S", ROOT, "-B", folder, "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DHALVORY_SANITIZE=OFF",
                    "-DHALVORY_TESTS=OFF", "-DHALVORY_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["flock", "/tmp/halvory-build.2.lock", "cmake", "--build", folder, "-j", str(os.cpu_count()),
                    "--target", "veltrane", "halvory_bench_driver"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(folder, "veltrane"), os.path.join(folder, "bench", "halvory_bench_driver")


def start(node, name):
    node.start("--login", name, "--password", name + " pw", "--registration", driver=True)
    node.wait_for_log(LISTENING, timeout=60)
    system = re.findall(r"[0-9a-f]{40}", node.command("actors")[1])[0]
    node.command("watch-downloads")
    return system


def raw_tcp(a, b, path):
    receiver = subprocess.Popen(b.namespace.command(["/usr/bin/python3", "-c", RECEIVER, str(TCP_PORT)]),
                                stdout=subprocess.PIPE, text=True)
    try:
        if receiver.stdout.readline().strip() != "listening":
            raise RuntimeError("the TCP receiver did not start")
        subprocess.run(a.namespace.command(["/usr/bin/python3", "-c", SENDER, b.address, str(TCP_PORT), path]), check=True,
                       timeout=120)
        total, seconds = receiver.communicate(timeout=120)[0].split()
    finally:
        if receiver.poll() is None:
            receiver.kill()
    if int(total) != SIZE:
        raise RuntimeError(f"the TCP copy moved {total} bytes")
    return SIZE / float(seconds)


def dfs_transfer(a, b, system_a, path):
    a.command(f"store {system_a} {system_a} {path} - bench.bin plain", timeout=120)
    folder = b.path("dfs", system_a)
    first = None
    deadline = time.monotonic() + 300
    while first is None:
        if time.monotonic() > deadline:
            raise RuntimeError("no fragment arrived" + b.tail())
        if glob.glob(os.path.join(folder, "*.partial")):
            first = time.time()
        else:
            time.sleep(0.001)
    b.wait_for_log(rf"\[Driver\] downloaded {system_a} [0-9a-f]{{64}} (\d+)", timeout=300)
    done = int(re.search(rf"\[Driver\] downloaded {system_a} [0-9a-f]{{64}} (\d+)", b.log()).group(1)) / 1000
    return SIZE / (done - first)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program")
    parser.add_argument("--driver")
    options = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root: the bed makes network namespaces")
    program, driver = options.program, options.driver
    if not program or not driver:
        program, driver = build()

    with Bed(program, nodes=2, driver=driver, tmpfs="40g") as bed:
        a, b = bed.nodes
        b.settings["first_node"] = a.address
        system_a = start(a, "alice")
        start(b, "bob")
        wait_until(lambda: os.path.exists(b.path("actors", system_a[-2:], system_a)), 60,
                   "B to store A's system actor", b.tail)
        path = os.path.join(a.folder, "bench.bin")
        with open(path, "wb") as file:
            file.write(os.urandom(SIZE))

        tcp = raw_tcp(a, b, path)
        dfs = dfs_transfer(a, b, system_a, path)

    print(f"dfs transfer: {SIZE} bytes at {dfs:,.0f} bytes/s")
    print(f"raw tcp copy: {SIZE} bytes at {tcp:,.0f} bytes/s")
    print(f"ratio dfs / cap ({CAP:,} bytes/s): {dfs / CAP:.3f}")
    print(f"ratio dfs / raw tcp: {dfs / tcp:.5f}")


if __name__ == "__main__":
    main()
