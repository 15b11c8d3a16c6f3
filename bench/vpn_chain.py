#!/usr/bin/python3
"""TCP bulk throughput through a VPN chain of three nodes.

Measures, in one run, the rate of a bulk TCP transfer (default 256 MiB, five
rounds, median) from a client's network namespace to a target (192.0.2.1)
that only the exit point routes to:

  nodes       through the chain the nodes build (client -> proxy -> exit), the
              three nodes running the test driver on the node bed;
  hand-built  through a chain of the same shape built by hand: three
              namespaces, bare wireguard-go tunnels set up with `wg set`, the
              same addresses, routing tables and policy rules;
  bare        through one bare wireguard-go tunnel between two fresh
              namespaces (MTU 1420).

The proxy decrypts and re-encrypts every packet, so the hand-built chain is
the ceiling of the nodes' chain. Prints the three rates, the ratios
nodes/hand-built and hand-built/bare, and the core count.

Usage (root): bench/vpn_chain.py --program build/veltrane --driver build/halvory_driver
              [--mib 256] [--rounds 5] [--no-nodes]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import halvory_bed  # noqa: E402
import vpn_chain_bed  # noqa: E402

PYTHON = "/usr/bin/python3"
TARGET = "192.0.2.1"
TARGET_LAN = "198.18.0.200"
SINK_PORT = 5201
CHAIN = 12  # chain index of the hand-built chain: NN "12"

# Receives one transfer per connection, answers with the byte count.
SINK = r"""
import socket, sys
server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("0.0.0.0", int(sys.argv[1])))
server.listen(4)
print("ready", flush=True)
while True:
    conn, peer = server.accept()
    total = 0
    while True:
        chunk = conn.recv(1 << 20)
        if not chunk:
            break
        total += len(chunk)
    conn.sendall(("%d %s\n" % (total, peer[0])).encode())
    conn.close()
"""

# Sends the given bytes; prints "<seconds> <bytes counted by the sink> <peer the sink saw>".
SOURCE = r"""
import socket, sys, time
host, port, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
block = b"\x5a" * (1 << 20)
start = time.monotonic()
conn = socket.create_connection((host, port), timeout=60)
left = size
while left > 0:
    part = block if left >= len(block) else block[:left]
    conn.sendall(part)
    left -= len(part)
conn.shutdown(socket.SHUT_WR)
answer = b""
while not answer.endswith(b"\n"):
    chunk = conn.recv(100)
    if not chunk:
        break
    answer += chunk
print(time.monotonic() - start, answer.decode().strip())
"""


def run(args, check=True, timeout=60):
    done = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed ({done.returncode}): {done.stderr.strip()}")
    return done.stdout


def sh(namespace, script, check=True):
    """Runs a shell script in the namespace (network) and a mount namespace
    of its own whose /run is a fresh tmpfs, so wireguard-go's control
    sockets of different hosts never meet."""
    wrapped = "mount -t tmpfs -o size=1m tmpfs /run && set -e\n" + script
    return run(["ip", "netns", "exec", namespace, "unshare", "--mount", "--propagation", "private", "sh", "-c",
                wrapped], check=check)


def genkey():
    private = run(["wg", "genkey"]).strip()
    public = subprocess.run(["wg", "pubkey"], input=private, capture_output=True, text=True, check=True).stdout.strip()
    return private, public


class Lan:
    """Namespaces joined by one bridge; every host gets eth0 on it."""

    def __init__(self, tag):
        self.prefix = f"hvbench-{os.getpid()}-{tag}-"
        self.names = []
        self.bridge = self.add("br")
        run(["ip", "-n", self.bridge, "link", "add", "br0", "type", "bridge"])
        run(["ip", "-n", self.bridge, "link", "set", "br0", "up"])
        self.count = 0
        self.folder = tempfile.mkdtemp(prefix="hvbench-")

    def add(self, name):
        full = self.prefix + name
        run(["ip", "netns", "add", full])
        run(["ip", "-n", full, "link", "set", "lo", "up"])
        self.names.append(full)
        return full

    def host(self, name, address):
        full = self.add(name)
        self.count += 1
        veth = f"hb{self.count}"
        run(["ip", "link", "add", "eth0", "netns", full, "type", "veth", "peer", "name", veth, "netns", self.bridge])
        run(["ip", "-n", self.bridge, "link", "set", veth, "master", "br0", "up"])
        run(["ip", "-n", full, "addr", "add", f"{address}/24", "dev", "eth0"])
        run(["ip", "-n", full, "link", "set", "eth0", "up"])
        return full

    def close(self):
        for name in reversed(self.names):
            # Links first: a wireguard-go goes with its link.
            for line in run(["ip", "-n", name, "-o", "link", "show"], check=False).splitlines():
                parts = line.split(": ")
                if len(parts) > 1:
                    link = parts[1].split("@")[0]
                    if link != "lo":
                        run(["ip", "-n", name, "link", "delete", "dev", link], check=False)
            halvory_bed.Namespace(name, create=False).remove()
        shutil.rmtree(self.folder, ignore_errors=True)


def start_sink(namespace):
    sink = subprocess.Popen(["ip", "netns", "exec", namespace, PYTHON, "-c", SINK, str(SINK_PORT)],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if sink.stdout.readline().strip() != "ready":
        sink.kill()
        raise RuntimeError("the sink did not start")
    return sink


def measure(source_namespace, sink_namespace, host, size, rounds, expect_peer=None):
    """Median rate in MiB/s of `rounds` transfers of `size` bytes."""
    sink = start_sink(sink_namespace)
    try:
        rates = []
        for _ in range(rounds):
            words = run(["ip", "netns", "exec", source_namespace, PYTHON, "-c", SOURCE, host, str(SINK_PORT),
                         str(size)], timeout=600).split()
            seconds, counted, peer = float(words[0]), int(words[1]), words[2]
            if counted != size:
                raise RuntimeError(f"the sink counted {counted} of {size} bytes")
            if expect_peer and peer != expect_peer:
                raise RuntimeError(f"the target saw {peer}, not {expect_peer}")
            rates.append(size / seconds / (1 << 20))
        return statistics.median(rates)
    finally:
        sink.kill()
        sink.wait()


def add_target(lan, exit_namespace):
    """The target host: 192.0.2.1 on the LAN, routed to by the exit only."""
    target = lan.host("target", TARGET_LAN)
    run(["ip", "-n", target, "addr", "add", f"{TARGET}/32", "dev", "eth0"])
    run(["ip", "-n", exit_namespace, "route", "add", f"{TARGET}/32", "via", TARGET_LAN])
    return target


def hand_built_chain(size, rounds):
    """Client -> proxy -> exit as the nodes build it, set up by hand."""
    lan = Lan("hand")
    try:
        client = lan.host("client", "198.18.0.12")
        proxy = lan.host("proxy", "198.18.0.11")
        exit_ = lan.host("exit", "198.18.0.13")
        target = add_target(lan, exit_)
        kc, kp, ks = genkey(), genkey(), genkey()
        nn = f"{CHAIN:02d}"
        table = f"518{nn}"
        proxy_if = f"MORVATH_PROXY{CHAIN}" if CHAIN >= 10 else f"MORVATH_PROXY_{CHAIN}"
        client_if = f"MORVATH_VPN_{CHAIN}"
        keyfile = os.path.join(lan.folder, "key")

        def device(name, private, address, extra):
            with open(keyfile, "w") as file:
                file.write(private + "\n")
            return (f"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go {name} >/dev/null 2>&1\n"
                    f"wg set {name} private-key {keyfile} {extra}\n"
                    f"ip -4 address add {address}/24 dev {name}\n"
                    f"ip link set mtu 1420 up dev {name}\n")

        sh(exit_, device("MORVATH_SERVER", ks[0], "102.100.0.1",
                         f"listen-port 51900 peer {kp[1]} allowed-ips 100.1{nn}.0.1/32,101.1{nn}.0.1/32") +
           f"ip route add 100.1{nn}.0.1/32 dev MORVATH_SERVER\n"
           f"ip route add 101.1{nn}.0.1/32 dev MORVATH_SERVER\n"
           "sysctl -qw net.ipv4.ip_forward=1\n"
           "iptables -A FORWARD -i MORVATH_SERVER -o MORVATH_SERVER -m conntrack --ctstate RELATED,ESTABLISHED "
           "-j ACCEPT\n"
           "iptables -t nat -A POSTROUTING -o eth0 -j MASQUERADE\n")
        sh(proxy, device(proxy_if, kp[0], f"101.1{nn}.0.1",
                         f"listen-port {table} peer {kc[1]} allowed-ips 100.1{nn}.0.1/32 "
                         f"peer {ks[1]} allowed-ips 0.0.0.0/0 endpoint 198.18.0.13:51900 persistent-keepalive 21") +
           "sysctl -qw net.ipv4.ip_forward=1\n"
           f"ip rule add iif {proxy_if} table {table} priority 456\n"
           f"ip route add 100.1{nn}.0.1/32 dev {proxy_if} table {table}\n"
           f"ip route add 0.0.0.0/0 dev {proxy_if} table {table}\n")
        sh(client, device(client_if, kc[0], f"100.1{nn}.0.1",
                          f"fwmark 51820 peer {kp[1]} allowed-ips 0.0.0.0/0 endpoint 198.18.0.11:{table} "
                          "persistent-keepalive 21") +
           "ip -4 rule add not fwmark 51820 table 51820\n"
           "ip -4 rule add table main suppress_prefixlength 0\n"
           f"ip -4 route add 0.0.0.0/0 dev {client_if} table 51820\n"
           "sysctl -qw net.ipv4.conf.all.src_valid_mark=1\n")
        os.remove(keyfile)
        return measure(client, target, TARGET, size, rounds, expect_peer="198.18.0.13")
    finally:
        lan.close()


def bare_tunnel(size, rounds):
    """One wireguard-go tunnel between two fresh namespaces."""
    lan = Lan("bare")
    try:
        a = lan.host("a", "198.18.0.21")
        b = lan.host("b", "198.18.0.22")
        ka, kb = genkey(), genkey()
        keyfile = os.path.join(lan.folder, "key")
        for namespace, private, address, peer, endpoint in ((a, ka[0], "10.9.0.1", kb[1], "198.18.0.22"),
                                                            (b, kb[0], "10.9.0.2", ka[1], "198.18.0.21")):
            with open(keyfile, "w") as file:
                file.write(private + "\n")
            sh(namespace, "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go wgb >/dev/null 2>&1\n"
                          f"wg set wgb private-key {keyfile} listen-port 51900 peer {peer} "
                          f"allowed-ips 10.9.0.0/24 endpoint {endpoint}:51900\n"
                          f"ip address add {address}/24 dev wgb\n"
                          "ip link set mtu 1420 up dev wgb\n")
        os.remove(keyfile)
        return measure(a, b, "10.9.0.2", size, rounds)
    finally:
        lan.close()


def node_chain(program, driver, size, rounds):
    """The chain the nodes build (tests/e2e/vpn_chain_bed.py): proxy, then
    client and exit with the proxy as first node; the client asks for one
    proxy; chain index 12. The nodes only set the tunnels up: the packets go
    through the kernel and wireguard-go, so sanitised builds measure the same."""
    halvory_bed.DRIVER = driver
    with vpn_chain_bed.ChainBed(program) as chain:
        chain.start_all()
        chain.build_chain(CHAIN)
        rate = measure(chain.client.namespace.name, chain.target.name, TARGET, size, rounds,
                       expect_peer=chain.exit.address)
        chain.client.command("disconnect")
        return rate


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program")
    parser.add_argument("--driver")
    parser.add_argument("--mib", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--no-nodes", action="store_true", help="measure the two baselines only")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root")
    size = args.mib << 20
    rates = {}
    if not args.no_nodes:
        if not args.program or not args.driver:
            sys.exit("--program and --driver are needed for the nodes' chain")
        rates["nodes"] = node_chain(os.path.abspath(args.program), os.path.abspath(args.driver), size, args.rounds)
    rates["hand-built"] = hand_built_chain(size, args.rounds)
    rates["bare"] = bare_tunnel(size, args.rounds)
    print(f"transfer: {args.mib} MiB, {args.rounds} rounds (median); cores: {os.cpu_count()}")
    for name, rate in rates.items():
        print(f"{name:>11}: {rate:8.1f} MiB/s")
    if "nodes" in rates:
        print(f"nodes/hand-built: {rates['nodes'] / rates['hand-built']:.2f}")
    print(f"hand-built/bare: {rates['hand-built'] / rates['bare']:.2f}")


if __name__ == "__main__":
    main()
