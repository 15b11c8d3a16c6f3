"""A client -> proxy -> exit point chain on the bed: three driver nodes (the
proxy first; client and exit point with the proxy as their first node, the
exit point with "--vpn-mode exit-point") and a target namespace on the
bridge holding 192.0.2.1, to which only the exit point routes. Helpers read
what of a chain is left on a node, inside its own network and mount
namespaces (its /run holds its WireGuard control sockets)."""

import re
import signal
import subprocess

import halvory_bed
from halvory_bed import Bed, wait_until

LISTENING = r"\[WS\] Start listening: "
TARGET = "192.0.2.1"
TARGET_LAN = halvory_bed.SUBNET + "200"
STANDARD = "VPN disconnected: standard rewards only"

# One TCP connection to the target, which answers with the address it saw.
ECHO_SERVER = r"""
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 7000)); s.listen(1); print("ready", flush=True)
c, peer = s.accept(); data = c.recv(100); c.sendall(peer[0].encode() + b" " + data); c.close()
"""
ECHO_CLIENT = r"""
import socket
c = socket.create_connection(("192.0.2.1", 7000), timeout=10); c.sendall(b"hello"); print(c.recv(200).decode())
"""


def inside(node, command):
    """A shell command in the node's network and mount namespaces."""
    done = subprocess.run(["nsenter", "-t", str(node.pid), "-m", "-n", "sh", "-c", command],
                          capture_output=True, text=True, timeout=30)
    return done.stdout


def in_namespace(node, command):
    """A shell command in the node's network namespace (no process needed)."""
    done = subprocess.run(["ip", "netns", "exec", node.namespace.name, "sh", "-c", command],
                          capture_output=True, text=True, timeout=30)
    return done.stdout


def wireguard_go_pids(node):
    pids = []
    for pid in node.namespace.pids():
        try:
            with open(f"/proc/{pid}/comm") as file:
                if file.read().strip() == "wireguard-go":
                    pids.append(int(pid))
        except OSError:
            pass
    return pids


def chain_state(node):
    return {
        "links": in_namespace(node, "ip -o link show"),
        "rules": in_namespace(node, "ip -4 rule show; ip -6 rule show"),
        "routes": in_namespace(node, "ip -4 route show table all; ip -6 route show table all"),
        "iptables": in_namespace(node, "iptables-save"),
        "wireguard-go": wireguard_go_pids(node),
    }


def chain_left(node):
    """What of a chain is still on the node (empty when nothing)."""
    state = chain_state(node)
    left = []
    if "MORVATH" in state["links"]:
        left.append("interface")
    if state["wireguard-go"]:
        left.append("wireguard-go")
    if re.search(r"lookup 518\d\d|lookup 51820|suppress_prefixlength", state["rules"]):
        left.append("rules")
    if re.search(r"table 518\d\d", state["routes"]):
        left.append("routes")
    if re.search(r"-A FORWARD .*MORVATH|MASQUERADE", state["iptables"]):
        left.append("firewall")
    return left


def wait_chain_gone(node, timeout=10):
    wait_until(lambda: not chain_left(node), timeout, f"the chain to leave {node.name}",
               lambda: f"\nleft: {chain_left(node)}\n{chain_state(node)}{node.tail()}")


def start(node, name, *extra):
    node.start("--login", name, "--password", name + " pw", "--registration", *extra, driver=True)
    node.wait_for_log(LISTENING)
    system, _ = re.findall(r"[0-9a-f]{40}", node.command("actors")[1])
    return system


class ChainBed:
    """The bed, its target namespace and the three nodes' actor ids."""

    def __init__(self, program):
        self.bed = Bed(program, nodes=3, country="United States")

    def __enter__(self):
        self.bed.__enter__()
        try:
            self.proxy, self.client, self.exit = self.bed.nodes
            self.client.settings["first_node"] = self.proxy.address
            self.exit.settings["first_node"] = self.proxy.address
            self.target = halvory_bed.Namespace(f"{self.bed.namespace_prefix}target")
            halvory_bed._run(["ip", "link", "add", "eth0", "netns", self.target.name, "type", "veth", "peer", "name",
                              "pt", "netns", self.bed.bridge.name])
            self.bed.bridge.ip("link", "set", "pt", "master", "br0", "up")
            self.target.ip("addr", "add", f"{TARGET_LAN}/{halvory_bed.PREFIX_LENGTH}", "dev", "eth0")
            self.target.ip("addr", "add", f"{TARGET}/32", "dev", "eth0")
            self.target.ip("link", "set", "eth0", "up")
            self.exit.namespace.ip("route", "add", f"{TARGET}/32", "via", TARGET_LAN)
        except BaseException:
            self.close()
            raise
        self.ids = {}
        return self

    def __exit__(self, kind, value, trace):
        self.close(kind)
        return False

    def close(self, kind=None):
        for node in self.bed.nodes:
            # A node's wireguard-go outlives it; its link removal stops it.
            for link in re.findall(r"\d+: (MORVATH\w*)", in_namespace(node, "ip -o link show")):
                node.namespace.ip("link", "del", link)
        if getattr(self, "target", None):
            self.target.end_processes()
            self.target.remove()
        self.bed.__exit__(kind, None, None)

    def start_all(self):
        self.ids["proxy"] = start(self.proxy, "proxy")
        self.ids["client"] = start(self.client, "client")
        wait_until(lambda: "[WS] Start sync" in self.client.log(), 40, "the client to reach the proxy",
                   self.client.tail)
        self.start_exit()

    def start_exit(self):
        self.ids["exit"] = start(self.exit, "exit", "--vpn-mode", "exit-point")
        listed = re.escape(f"[Driver] country_update United States {self.ids['exit']} true")
        self.client.wait_for_log(listed, 40)

    def build_chain(self, chain=12):
        """The client's handshake with the indexes below chain taken, up to
        its tunnel."""
        connected = self.client.log().count("[VPN] Client is connected.")
        self.client.command(f"handshake RANDOM 1 0-{chain - 1}")
        wait_until(lambda: self.client.log().count("[VPN] Client is connected.") > connected, 60,
                   "the client's tunnel", self.client.tail)
        # The proxy builds its side 200 ms after its answer, before the
        # client's 2000 ms step; the exit point before answering.
        wait_until(lambda: f"MORVATH_PROXY{chain}" in chain_state(self.proxy)["links"], 30, "the proxy's tunnel",
                   self.proxy.tail)

    def traffic(self):
        """The answer of the target to one TCP connection from the client's
        namespace: the address it saw and "hello"; empty when none came."""
        server = subprocess.Popen(["ip", "netns", "exec", self.target.name, halvory_bed.PYTHON, "-c", ECHO_SERVER],
                                  stdout=subprocess.PIPE, text=True)
        try:
            if server.stdout.readline().strip() != "ready":
                return "target not ready"
            seen = subprocess.run(["ip", "netns", "exec", self.client.namespace.name, halvory_bed.PYTHON, "-c",
                                   ECHO_CLIENT], capture_output=True, text=True, timeout=30)
            return seen.stdout.strip()
        finally:
            server.kill()
            server.wait()
            server.stdout.close()

    def forge_connection(self, chain, addresses):
        """The proxy, as a hostile peer of the exit point, asks it for chain
        `chain` with these requester addresses ("-": none); returns the
        handshake id."""
        answer = self.proxy.command(f"forge-vpn-connection {self.exit.address} {chain} {addresses}")[1]
        return re.search(r"handshake=(\S+)", answer).group(1)

    def kill_exit(self):
        """The exit point and its wireguard-go die without a word."""
        pids = wireguard_go_pids(self.exit)
        self.exit.kill()
        for pid in pids:
            try:
                halvory_bed.os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_until(lambda: not wireguard_go_pids(self.exit), 10, "the exit point's wireguard-go to die")
        return pids
