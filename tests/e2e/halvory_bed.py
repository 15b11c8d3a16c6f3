"""A bed for tests that run real nodes.

Every node is a process of the real program in a network namespace of its
own, linked by a veth pair to one bridge namespace, with its own copy of the
program in its own folder (the data folder "public-data" lives beside the
program) and a private mount namespace whose /run is a fresh tmpfs. Before a
node starts, its ".settings" point every outside service at the bed's test
hosts (service_stubs.py in the bridge namespace): the first node, the
geolocation service, the local-address probe and the update service (which
names the program's own version unless a test puts files in
bed.update_folder). Each node has its own HOME and XDG_CONFIG_HOME, so the
application's settings store is the node's own. The namespaces have no
route anywhere else, so no traffic leaves the bed.

Nodes that a test drives run the test driver instead (start(..., driver=True)):
the same program plus a reader of command lines from a control FIFO;
node.command("actors") sends one line and waits for the driver's answer line
"[Driver] actors ok ..." (or "... failed: ...") in the node's log.

A node can also run in a tmux pane (a private tmux server per bed), as a
person would run it in a terminal: start_in_pane(), type(), key(), screen()
and wait_for_screen(). The pane runs the same command under a wrapper shell
that ignores SIGINT and records the terminal settings ("stty -g") before and
after the run and the exit status.

Typical use:

    with Bed(program, nodes=2) as bed:
        a, b = bed.nodes
        b.settings["first_node"] = a.address
        a.start("--login", "a", "--password", "pa", "--registration")
        a.wait_for_log(r"Your node successfully started")
        ...
        assert a.stop() == 0

A node's folder can lie on a tmpfs of its own (Bed(..., tmpfs="40g") or
add_node(tmpfs=...)): the program's volume, whose free space decides the
storage modes and the DFS quota, is then that size (sparse: only what is
written uses memory). bed.observer(node) connects an independent peer
(tests/net/python_peer.py, scenario "listen") to a node and records every
envelope the node sends it.

Every wait has a deadline; a node that exits while a test waits on it fails
the wait at once, with the tail of its log. Leaving the bed (also on failure
or on the run's overall deadline) kills what is still running by PID and
removes the namespaces and folders it made. Namespaces left behind by a bed
whose process has died (a killed run) are removed by the next bed.

Needs root (namespaces, mounts), ip, unshare, setpriv and /usr/bin/python3.
"""

import argparse
import json
import os
import re
import shlex
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"

# The benchmarking range: never routed, and unlike the private ranges the
# node treats these addresses as public ones.
SUBNET = "198.18.0."
PREFIX_LENGTH = 24
HOSTS_ADDRESS = SUBNET + "1"
GEOLOCATION_PORT = 8080
# Nothing listens here: the TLS fallback of the geolocation lookup fails at once.
GEOLOCATION_FALLBACK_PORT = 8443
UPDATE_PORT = 8081
PEER_PORT = 17593

NAMESPACE_PREFIX = "hvbed-"
POLL_SECONDS = 0.05
NOBODY = 65534

_bed_counter = 0


class BedError(AssertionError):
    """A node or the bed did not reach the state a test waited for."""


class BedTimeout(BaseException):
    """The run's overall deadline has passed (raised from SIGALRM)."""


def _run(args, timeout=30, check=True, env=None):
    done = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout, env=env)
    if check and done.returncode != 0:
        raise BedError(f"{' '.join(args)} failed ({done.returncode}): {done.stderr.strip()}")
    return done


def _remove_stale_namespaces():
    """Removes namespaces of beds whose process no longer exists."""
    listing = _run(["ip", "netns", "list"], check=False).stdout
    for line in listing.splitlines():
        name = line.split()[0] if line.split() else ""
        match = re.fullmatch(NAMESPACE_PREFIX + r"(\d+)-.*", name)
        if match and not os.path.exists(f"/proc/{match.group(1)}"):
            Namespace(name, create=False).remove()


def complete_lines(text):
    """The text up to its last line end: a line still being written is left
    out, so that a pattern ending in "$" never matches half a line."""
    return text[:text.rfind("\n") + 1]


def wait_until(predicate, timeout, what, on_fail=None):
    """Polls predicate until it gives a true value; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            detail = on_fail() if on_fail else ""
            raise BedError(f"timed out after {timeout} s waiting for {what}{detail}")
        time.sleep(POLL_SECONDS)


class Namespace:
    def __init__(self, name, create=True):
        self.name = name
        if create:
            _run(["ip", "netns", "add", name])
            self.ip("link", "set", "lo", "up")

    def ip(self, *args):
        return _run(["ip", "-n", self.name, *args])

    def command(self, args):
        return ["ip", "netns", "exec", self.name, *args]

    def pids(self):
        """PIDs of the processes in the namespace ("ip netns pids")."""
        listing = _run(["ip", "netns", "pids", self.name], check=False).stdout
        return [int(word) for word in listing.split() if word.isdigit()]

    def end_processes(self):
        """Ends by PID what still runs in the namespace, such as a killed
        node's wireguard-go (which would outlive "ip netns del")."""
        for pid in self.pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 10
        while self.pids() and time.monotonic() < deadline:
            time.sleep(POLL_SECONDS)

    def remove(self):
        self.end_processes()
        _run(["ip", "netns", "del", self.name], check=False)


def _write_stubs(folder):
    """Writes the ufw and sudo stand-ins; each appends its arguments as one
    line to "<program>.calls" in the folder HALVORY_STUB_CALLS names."""
    stubs = os.path.join(folder, "stubs")
    os.makedirs(stubs)
    record = 'printf "%s\\n" "$*" >> "${HALVORY_STUB_CALLS:-/tmp}/$(basename "$0").calls"\n'
    for name, tail in (("ufw", ""), ("sudo", 'exec "$@"\n')):
        path = os.path.join(stubs, name)
        with open(path, "w") as file:
            file.write("#!/bin/sh\n" + record + tail)
        os.chmod(path, 0o755)
    os.chmod(stubs, 0o755)
    return stubs


_program_versions = {}


def program_version(program):
    """The version the program announces, read from a run without root
    rights (which writes nothing and ends after the version lines)."""
    if program not in _program_versions:
        done = _run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", program], check=False)
        match = re.search(r"Veltrane VPN version (\S+) x86_64", done.stdout)
        if not match:
            raise BedError(f"no version in the output of {program}: {done.stdout[-2000:]}")
        _program_versions[program] = match.group(1)
    return _program_versions[program]


class ServiceStubs:
    """service_stubs.py running in the bridge namespace."""

    def __init__(self, namespace, folder, update_folder, version, country=None):
        self.output_path = os.path.join(folder, "service_stubs.out")
        self._output = open(self.output_path, "w")
        extra = ["--country", country] if country else []
        self.process = subprocess.Popen(
            namespace.command([PYTHON, os.path.join(HERE, "service_stubs.py"), "--address", HOSTS_ADDRESS,
                               "--geolocation-port", str(GEOLOCATION_PORT), "--update-port", str(UPDATE_PORT),
                               "--update-folder", update_folder, "--update-version", version, *extra]),
            stdin=subprocess.DEVNULL, stdout=self._output, stderr=subprocess.STDOUT)
        wait_until(lambda: "ready" in self.lines() or self.process.poll() is not None, 20, "the test hosts")
        if self.process.poll() is not None:
            raise BedError(f"the test hosts did not start: {self.text()}")

    def text(self):
        with open(self.output_path) as output:
            return output.read()

    def lines(self):
        return self.text().splitlines()

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)
        self._output.close()


class Node:
    """One node of the bed: its namespace, folder, settings and processes."""

    def __init__(self, bed, index, tmpfs=None):
        self.bed = bed
        self.index = index
        self.name = f"n{index}"
        self.address = SUBNET + str(10 + index)
        self.folder = os.path.join(bed.folder, self.name)
        self.program = os.path.join(self.folder, "veltrane")
        self.data = os.path.join(self.folder, "public-data")
        # Written to ".settings" by start(); None writes nothing.
        self.settings = {
            "first_node": HOSTS_ADDRESS,
            "local_ip_probes": [HOSTS_ADDRESS],
            "geolocation_service": f"{HOSTS_ADDRESS}:{GEOLOCATION_PORT}",
            "geolocation_fallback": f"{HOSTS_ADDRESS}:{GEOLOCATION_FALLBACK_PORT}",
            "update_service": f"http://{HOSTS_ADDRESS}:{UPDATE_PORT}/",
        }
        # Outside the node's folder, which holds only what the program makes.
        self.home = os.path.join(bed.folder, "homes", self.name)
        self.process = None
        self._pane = None
        self.fifo = os.path.join(self.folder, "control.fifo")
        self._fifo_fd = None
        self.runs = 0
        self._log_offsets = {}
        self._stdout_path = None
        self._stderr_path = None

        os.makedirs(self.folder)
        self.tmpfs = None
        if tmpfs:
            _run(["mount", "-t", "tmpfs", "-o", f"size={tmpfs},mode=755", "tmpfs", self.folder])
            self.tmpfs = self.folder
        os.chmod(self.folder, 0o755)
        os.makedirs(self.home)
        try:
            os.link(bed.program, self.program)
        except OSError:
            shutil.copy2(bed.program, self.program)

        self.namespace = Namespace(f"{bed.namespace_prefix}{self.name}")
        veth = f"p{index}"
        _run(["ip", "link", "add", "eth0", "netns", self.namespace.name, "type", "veth",
              "peer", "name", veth, "netns", bed.bridge.name])
        bed.bridge.ip("link", "set", veth, "master", "br0", "up")
        self.namespace.ip("addr", "add", f"{self.address}/{PREFIX_LENGTH}", "dev", "eth0")
        self.namespace.ip("link", "set", "eth0", "up")

    # --- processes ---

    def _prepare_run(self):
        """Writes the settings and notes where the run's log begins."""
        if self.running():
            raise BedError(f"{self.name} is already running")
        if self.settings is not None:
            os.makedirs(self.data, exist_ok=True)
            current = self.stored_settings()
            current.update(self.settings)
            with open(os.path.join(self.data, ".settings"), "w") as file:
                json.dump(current, file)
        self._log_offsets = {path: os.path.getsize(path) for path in self.log_files()}
        self.runs += 1
        self._stdout_path = os.path.join(self.folder, f"run{self.runs}.out")
        self._stderr_path = os.path.join(self.folder, f"run{self.runs}.err")

    def _command(self, args, user=None, program=None):
        drop = ""
        if user is not None:
            drop = f"setpriv --reuid={user} --regid={user} --clear-groups "
        script = f'mount -t tmpfs -o size=16m,mode=755 tmpfs /run && exec {drop}"$0" "$@"'
        return self.namespace.command(
            ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", script,
             program or self.program, *args])

    def environment(self):
        env = dict(os.environ)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
        env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
        env["HOME"] = self.home
        env["XDG_CONFIG_HOME"] = os.path.join(self.home, ".config")
        # Recording stand-ins for ufw and sudo come first (the tunnel hooks
        # call them): Debian's ufw would edit the host's /etc/ufw, which every
        # node's mount namespace shares; sudo runs its arguments.
        env["PATH"] = self.bed.stub_folder + ":" + env.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
        env["HALVORY_STUB_CALLS"] = self.home
        return env

    def stub_calls(self, program):
        """The argument lines the node's hooks gave the ufw or sudo stub."""
        try:
            with open(os.path.join(self.home, f"{program}.calls")) as file:
                return file.read().splitlines()
        except OSError:
            return []

    def start(self, *args, user=None, stdin=None, driver=False, account=True):
        """Starts the program with the given arguments; the settings are
        written first. user: run as that user id (after the mounts are made).
        stdin: text given on standard input (else no input). driver: run the
        test driver (see command()); account=False makes it skip the account
        start (a node without a profile)."""
        self._prepare_run()
        self._pane = None
        program = self.program
        if driver:
            program = self._driver_program()
            args = ("--driver-fifo", self.fifo, *(() if account else ("--driver-no-account",)), *args)
            self._open_fifo()
        command = self._command(args, user, program)
        with open(self._stdout_path, "w") as out, open(self._stderr_path, "w") as err:
            self.process = subprocess.Popen(command, cwd=self.folder, env=self.environment(), stdout=out,
                                            stderr=err,
                                            stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL)
        if stdin is not None:
            self.process.stdin.write(stdin.encode())
            self.process.stdin.close()
        return self

    def run_beside(self, *args, timeout=60):
        """Runs a second process of the node's program on the same folder,
        in the node's namespaces, while start() may have one running; waits
        for it to end. Returns the finished subprocess.CompletedProcess."""
        return subprocess.run(self._command(args), cwd=self.folder, env=self.environment(),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)

    def _driver_program(self):
        """The test driver, beside the program (the data folder is beside it)."""
        if not self.bed.driver:
            raise BedError("no test driver: run with --driver <path>")
        path = os.path.join(self.folder, "halvory_driver")
        if not os.path.exists(path):
            try:
                os.link(self.bed.driver, path)
            except OSError:
                shutil.copy2(self.bed.driver, path)
        return path

    def _open_fifo(self):
        if not os.path.exists(self.fifo):
            os.mkfifo(self.fifo, 0o600)
        if self._fifo_fd is None:
            # Held open for reading and writing: lines written before the
            # driver reads stay in the pipe, and no open ever blocks.
            self._fifo_fd = os.open(self.fifo, os.O_RDWR)

    def _close_fifo(self):
        if self._fifo_fd is not None:
            os.close(self._fifo_fd)
            self._fifo_fd = None

    def command(self, line, timeout=60, expect_ok=True):
        """Sends one command line to the driver and waits for its answer.
        Returns (ok, text); fails the test when expect_ok is set and the
        command failed, or when expect_ok is False and it succeeded."""
        if self._fifo_fd is None:
            raise BedError(f"{self.name} was not started with the driver")
        name = line.split()[0]
        start = len(self.log())
        os.write(self._fifo_fd, (line + "\n").encode())
        # The answer is one line; only a whole one is read (a long answer is
        # written in pieces).
        regex = re.compile(r"\[Driver\] " + re.escape(name) + r" (?:ok ?(.*)|failed: (.*))\n")

        def answered():
            match = regex.search(self.log(), start)
            if match:
                return match
            if not self.running():
                match = regex.search(self.log() + "\n", start)
                if match:
                    return match
                raise BedError(f"{self.name} exited while running {line!r}{self.tail()}")
            return None

        match = wait_until(answered, timeout, f"the answer to {line!r} from {self.name}", self.tail)
        ok = match.group(2) is None
        text = match.group(1) if ok else match.group(2)
        if expect_ok is True and not ok:
            raise BedError(f"{self.name}: {line!r} failed: {text}{self.tail()}")
        if expect_ok is False and ok:
            raise BedError(f"{self.name}: {line!r} succeeded: {text}")
        return ok, text

    def start_in_pane(self, *args, signal_keys=True):
        """Starts the program in a new tmux pane, its terminal as standard
        input and output (standard error goes to the run's .err file).
        signal_keys=False starts it under "stty -isig"."""
        self._prepare_run()
        self.process = None
        run = f"run{self.runs}"
        pane = {name: os.path.join(self.folder, f"{run}.{name}") for name in ("pid", "status", "before", "after")}
        pane["target"] = f"{self.bed.tmux_session}:{self.name}-{run}"
        lines = ["trap '' INT", f"cd {shlex.quote(self.folder)}"]
        if not signal_keys:
            lines.append("stty -isig")
        lines.append(f"stty -g > {shlex.quote(pane['before'])}.part; "
                     f"mv {shlex.quote(pane['before'])}.part {shlex.quote(pane['before'])}")
        env = self.environment()
        for key in ("HOME", "XDG_CONFIG_HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
            lines.append(f"export {key}={shlex.quote(env[key])}")
        inner = " ".join(shlex.quote(word) for word in self._command(args))
        lines.append(f"sh -c 'echo $$ > {shlex.quote(pane['pid'])}; exec \"$@\"' sh {inner} "
                     f"2> {shlex.quote(self._stderr_path)}")
        # Each record appears whole (written aside, then renamed), so a reader
        # that sees the file never reads it half-written.
        lines.append(f"status=$?; stty -g > {shlex.quote(pane['after'])}.part; "
                     f"mv {shlex.quote(pane['after'])}.part {shlex.quote(pane['after'])}")
        lines.append(f"echo $status > {shlex.quote(pane['status'])}.part; "
                     f"mv {shlex.quote(pane['status'])}.part {shlex.quote(pane['status'])}")
        script = os.path.join(self.folder, f"{run}.sh")
        with open(script, "w") as file:
            file.write("\n".join(lines) + "\n")
        self.bed.tmux("new-window", "-d", "-t", self.bed.tmux_session, "-n", f"{self.name}-{run}",
                      f"/bin/bash {shlex.quote(script)}")
        pid = wait_until(lambda: self._read(pane["pid"]).strip(), 20, f"{self.name} to start in its pane")
        pane["process"] = int(pid)
        self._pane = pane
        return self

    # --- the pane ---

    def screen(self):
        """The pane's whole text, wrapped lines joined."""
        return self.bed.tmux("capture-pane", "-p", "-J", "-S", "-", "-t", self._pane["target"]).stdout

    def type(self, text):
        """Types the text literally, then Enter."""
        self.bed.tmux("send-keys", "-t", self._pane["target"], "-l", text)
        self.bed.tmux("send-keys", "-t", self._pane["target"], "Enter")

    def key(self, name):
        """Sends one key by its tmux name ("C-c")."""
        self.bed.tmux("send-keys", "-t", self._pane["target"], name)

    def wait_for_screen(self, pattern, timeout=30):
        """Waits until the pane's text matches the regular expression."""
        regex = re.compile(pattern, re.MULTILINE)
        return wait_until(lambda: regex.search(self.screen()), timeout, f"/{pattern}/ on the screen of {self.name}",
                          lambda: f"\n--- screen:\n{self.screen()[-3000:]}{self.tail()}")

    def terminal_settings(self):
        """The "stty -g" texts recorded before and after the pane's run."""
        result = []
        for name in ("before", "after"):
            with open(self._pane[name]) as file:
                result.append(file.read().strip())
        return tuple(result)

    @property
    def pid(self):
        if self._pane:
            return self._pane["process"]
        return self.process.pid if self.process else None

    def _pane_status(self):
        try:
            with open(self._pane["status"]) as file:
                text = file.read().strip()
        except OSError:
            return None
        return int(text) if text else None

    def running(self):
        if self._pane:
            return self._pane_status() is None and os.path.exists(f"/proc/{self._pane['process']}")
        return self.process is not None and self.process.poll() is None

    def wait_for_exit(self, timeout=30):
        """The exit status of the current run (negative: ended by that signal;
        in a pane, the shell's form: 128 + the signal)."""
        if self._pane:
            wait_until(lambda: self._pane_status() is not None and os.path.exists(self._pane["after"]), timeout,
                       f"{self.name} to exit", self.tail)
            status = self._pane_status()
        else:
            try:
                status = self.process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                raise BedError(f"{self.name} did not exit within {timeout} s{self.tail()}") from None
        self.check_sanitizers()
        return status

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Sends sig to the node by its PID and returns its exit status."""
        if not self.running():
            raise BedError(f"{self.name} is not running{self.tail()}")
        os.kill(self.pid, sig)
        status = self.wait_for_exit(timeout)
        self._close_fifo()
        return status

    def kill(self):
        if self.running():
            if self._pane:
                os.kill(self._pane["process"], signal.SIGKILL)
                wait_until(lambda: not os.path.exists(f"/proc/{self._pane['process']}"), 10, f"{self.name} to die")
            else:
                self.process.kill()
                self.process.wait(timeout=10)
        self._close_fifo()

    def check_sanitizers(self):
        errors = self.stderr()
        for mark in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
            if mark in errors:
                raise BedError(f"{self.name}: sanitizer report\n{errors[-6000:]}")

    # --- output and logs ---

    def log_files(self):
        logs = os.path.join(self.data, "logs")
        if not os.path.isdir(logs):
            return []
        return sorted(os.path.join(logs, name) for name in os.listdir(logs) if name.endswith(".log"))

    def log(self):
        """The log file text written by the current run."""
        parts = []
        for path in self.log_files():
            with open(path, errors="replace") as file:
                file.seek(self._log_offsets.get(path, 0))
                parts.append(file.read())
        return "".join(parts)

    def all_logs(self):
        """Every log file of this node, every run."""
        text = []
        for path in self.log_files():
            with open(path, errors="replace") as file:
                text.append(file.read())
        return "".join(text)

    def stdout(self):
        return self._read(self._stdout_path)

    def stderr(self):
        return self._read(self._stderr_path)

    @staticmethod
    def _read(path):
        if not path or not os.path.exists(path):
            return ""
        with open(path, errors="replace") as file:
            return file.read()

    def tail(self, lines=25):
        log = "\n".join(self.log().splitlines()[-lines:])
        err = "\n".join(self.stderr().splitlines()[-lines:])
        if self._pane:
            status = self._pane_status()
            state = "running" if self.running() else f"exited {status if status is not None else '-'}"
        else:
            state = "running" if self.running() else f"exited {self.process.returncode if self.process else '-'}"
        return f"\n--- {self.name} ({state}) log tail:\n{log}\n--- stderr tail:\n{err}"

    def wait_for_log(self, pattern, timeout=30, source="log"):
        """Waits until the current run's log (or "stdout") matches the
        regular expression; returns the match."""
        regex = re.compile(pattern, re.MULTILINE)
        reader = self.log if source == "log" else self.stdout

        def found():
            match = regex.search(complete_lines(reader()))
            if match:
                return match
            if not self.running():
                # One last look, at everything: the line may have been written
                # just before the exit.
                match = regex.search(reader())
                if match:
                    return match
                raise BedError(f"{self.name} exited while waiting for /{pattern}/{self.tail()}")
            return None

        return wait_until(found, timeout, f"/{pattern}/ in the {source} of {self.name}", self.tail)

    # --- stored state ---

    def path(self, *parts):
        return os.path.join(self.data, *parts)

    def unmount(self):
        """Removes the node's tmpfs (its processes must have ended)."""
        if self.tmpfs:
            _run(["umount", "-l", self.tmpfs], check=False)
            self.tmpfs = None

    def stored_settings(self):
        try:
            with open(self.path(".settings")) as file:
                return json.load(file)
        except (OSError, ValueError):
            return {}

    def query(self, database, sql, params=()):
        """Rows of a query on a database of the data folder, read-only."""
        uri = "file:" + self.path(database) + "?mode=ro"
        with sqlite3.connect(uri, uri=True, timeout=10) as connection:
            return connection.execute(sql, params).fetchall()

    def files(self, folder):
        """Paths, relative to the folder, of every file below a folder of the data folder."""
        root = self.path(folder)
        found = []
        for directory, _, names in os.walk(root):
            found.extend(os.path.relpath(os.path.join(directory, name), root) for name in names)
        return sorted(found)


class Observer:
    """An independent peer connected to a node that only listens: every
    envelope the node sends it is one event (type, status, message id,
    origin)."""

    def __init__(self, bed, node, identifier):
        import nacl.bindings
        self.node = node
        public, secret = nacl.bindings.crypto_sign_seed_keypair(os.urandom(32))
        self.output_path = os.path.join(bed.folder, f"observer-{node.name}-{identifier}.out")
        self._output = open(self.output_path, "w")
        options = json.dumps({"identifier": identifier})
        script = os.path.join(HERE, "..", "net", "python_peer.py")
        self.process = subprocess.Popen(
            bed.bridge.command([PYTHON, script, "listen", f"ws://{node.address}:{PEER_PORT}", secret.hex(),
                                "00" * 32, options]),
            stdin=subprocess.DEVNULL, stdout=self._output, stderr=subprocess.STDOUT)
        wait_until(lambda: self.events("listening") or self.process.poll() is not None, 30,
                   f"the observer of {node.name}", self.text)
        if self.process.poll() is not None:
            raise BedError(f"the observer of {node.name} ended: {self.text()}")

    def text(self):
        with open(self.output_path) as output:
            return output.read()

    def events(self, kind=None):
        found = []
        for line in self.text().splitlines():
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if kind is None or event.get("event") == kind:
                found.append(event)
        return found

    def envelopes(self, kind=None):
        """The envelopes received so far, of one message type when given."""
        return [e for e in self.events("envelope") if kind is None or e["type"] == kind]

    def wait_envelopes(self, kind, count, timeout=30):
        return wait_until(lambda: len(self.envelopes(kind)) >= count and self.envelopes(kind), timeout,
                          f"{count} envelopes of type {kind} at the observer of {self.node.name}",
                          lambda: "\n" + self.text()[-3000:])

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)
        self._output.close()


class Bed:
    """The bridge namespace with the test hosts, and the nodes."""

    def __init__(self, program, nodes=1, driver=None, tmpfs=None, country=None):
        """country: what the geolocation stub reports for every node."""
        global _bed_counter
        _bed_counter += 1
        self.program = os.path.abspath(program)
        driver = driver or DRIVER
        self.driver = os.path.abspath(driver) if driver else None
        self.count = nodes
        self.tmpfs = tmpfs
        self.country = country
        self.observers = []
        self.namespace_prefix = f"{NAMESPACE_PREFIX}{os.getpid()}-{_bed_counter}-"
        self.nodes = []
        self.bridge = None
        self.stubs = None
        self.folder = None
        self.update_folder = None
        self.stub_folder = None
        self.tmux_session = "bed"
        self._tmux_socket = None
        self._tmux_env = None

    def __enter__(self):
        try:
            _remove_stale_namespaces()
            self.folder = tempfile.mkdtemp(prefix="halvory-bed-")
            os.chmod(self.folder, 0o755)
            self.bridge = Namespace(f"{self.namespace_prefix}br")
            self.bridge.ip("link", "add", "br0", "type", "bridge")
            self.bridge.ip("link", "set", "br0", "up")
            self.bridge.ip("addr", "add", f"{HOSTS_ADDRESS}/{PREFIX_LENGTH}", "dev", "br0")
            self.stub_folder = _write_stubs(self.folder)
            self.update_folder = os.path.join(self.folder, "updates")
            os.makedirs(os.path.join(self.update_folder, "assets"))
            self.stubs = ServiceStubs(self.bridge, self.folder, self.update_folder, program_version(self.program),
                                      self.country)
            for _ in range(self.count):
                self.add_node()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, kind, value, trace):
        self.close(keep=kind is not None and os.environ.get("HALVORY_BED_KEEP") == "1")
        return False

    def tmux(self, *args):
        """Runs a command of the bed's own tmux server (started on first use)."""
        if self._tmux_socket is None:
            self._tmux_socket = os.path.join(self.folder, "tmux.sock")
            # CI has no terminal and may have no TERM; the server needs neither.
            self._tmux_env = dict(os.environ, TERM=os.environ.get("TERM") or "xterm")
            _run(["tmux", "-S", self._tmux_socket, "-f", "/dev/null", "new-session", "-d", "-s", self.tmux_session,
                  "-x", "200", "-y", "50", "sleep infinity"], env=self._tmux_env)
            for option in (("remain-on-exit", "on"), ("history-limit", "100000")):
                _run(["tmux", "-S", self._tmux_socket, "set-option", "-g", *option], env=self._tmux_env)
        return _run(["tmux", "-S", self._tmux_socket, *args], env=self._tmux_env)

    def add_node(self, tmpfs=None):
        node = Node(self, len(self.nodes) + 1, tmpfs=tmpfs or self.tmpfs)
        self.nodes.append(node)
        return node

    def observer(self, node, identifier="observer"):
        """Connects a listening peer to the node (which must be listening)."""
        observer = Observer(self, node, identifier)
        self.observers.append(observer)
        return observer

    def close(self, keep=False):
        """Kills what still runs, removes the namespaces and, unless keep, the folder."""
        for observer in self.observers:
            try:
                observer.stop()
            except Exception:
                pass
        for node in self.nodes:
            try:
                node.kill()
            except Exception:
                pass
        if self._tmux_socket:
            _run(["tmux", "-S", self._tmux_socket, "kill-server"], check=False)
        if self.stubs:
            try:
                self.stubs.stop()
            except Exception:
                pass
        for node in self.nodes:
            node.namespace.remove()
            if not keep:
                node.unmount()
        if self.bridge:
            self.bridge.remove()
        if self.folder and not keep:
            shutil.rmtree(self.folder, ignore_errors=True)
        elif self.folder:
            sys.stderr.write(f"bed folder kept: {self.folder}\n")


# --- running a test file -------------------------------------------------------

PROGRAM = None
DRIVER = None


def _on_alarm(signum, frame):
    raise BedTimeout("the run's overall deadline has passed")


def _on_terminate(signum, frame):
    raise BedTimeout(f"terminated by signal {signum}")


def main(deadline):
    """Runs the unittest cases of the calling file within deadline seconds.
    Arguments: --program <path of the built program>, then unittest's own."""
    global PROGRAM, DRIVER
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--program", default=os.environ.get("HALVORY_PROGRAM"))
    parser.add_argument("--driver", default=os.environ.get("HALVORY_DRIVER"))
    known, rest = parser.parse_known_args()
    if not known.program or not os.access(known.program, os.X_OK):
        sys.exit(f"no program to test: {known.program!r}")
    if os.geteuid() != 0:
        sys.exit("the node bed needs root")
    PROGRAM = known.program
    DRIVER = known.driver
    # A BaseException unwinds every open bed, which cleans up after itself.
    signal.signal(signal.SIGALRM, _on_alarm)
    signal.signal(signal.SIGTERM, _on_terminate)
    signal.alarm(deadline)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
