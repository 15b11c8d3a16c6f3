#!/usr/bin/python3
"""The outside services a node expects, served from the bed's bridge namespace.

- Geolocation: plain HTTP, GET /json and /json/<address>, answering
  {"status": "success", "query": <address>, "country": <country>}; the address
  is the asked one or else the caller's own.
- Local-address probe: a TCP listener that accepts and closes, on port 53
  (the node finds its peer-facing interface by connecting to it).
- Update service (with --update-port): plain HTTP.
  GET /vpn/actual-version answers the file "version.json" of the update
  folder as it is, else {"version": <--update-version>};
  PATCH /vpn/increment-statistic answers with the status in the file
  "patch_status" of the folder (200 when there is none);
  GET /assets/apps/<name> serves the file <name> of the folder's "assets"
  (404 when there is none). A test changes what the service says by writing
  these files.

A port given as 0 is chosen by the system and printed as "<service> port
<number>". Prints "ready" on standard output once every listener is bound,
then serves until it is terminated. Every request is printed as one line
("geolocation <path> from <address>", "probe from <address>",
"update <method> <path> from <address>") so a test can assert on what the
node asked.
"""

import argparse
import json
import os
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Geolocation(BaseHTTPRequestHandler):
    country = "United States of America"

    def do_GET(self):
        client = self.client_address[0]
        say(f"geolocation {self.path} from {client}")
        parts = [p for p in self.path.split("?")[0].split("/") if p]
        if not parts or parts[0] != "json" or len(parts) > 2:
            self.send_error(404)
            return
        address = parts[1] if len(parts) == 2 else client
        body = json.dumps({"status": "success", "query": address, "country": self.country}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class UpdateService(BaseHTTPRequestHandler):
    folder = None
    version = ""

    def _file(self, *parts):
        path = os.path.join(self.folder, *parts)
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as file:
            return file.read()

    def _answer(self, status, body=b"", kind="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        say(f"update GET {self.path} from {self.client_address[0]}")
        path = self.path.split("?")[0]
        if path == "/vpn/actual-version":
            body = self._file("version.json")
            if body is None:
                body = json.dumps({"version": self.version}).encode()
            self._answer(200, body, "application/json")
            return
        prefix = "/assets/apps/"
        name = path[len(prefix):] if path.startswith(prefix) else ""
        body = self._file("assets", name) if name and "/" not in name and name not in (".", "..") else None
        if body is None:
            self._answer(404)
        else:
            self._answer(200, body)

    def do_PATCH(self):
        say(f"update PATCH {self.path} from {self.client_address[0]}")
        status = self._file("patch_status")
        if self.path.split("?")[0] != "/vpn/increment-statistic":
            self._answer(404)
        else:
            self._answer(int(status) if status else 200)

    def log_message(self, *args):
        pass


def serve_http(address, port, handler, name):
    server = ThreadingHTTPServer((address, port), handler)
    server.daemon_threads = True
    if port == 0:
        say(f"{name} port {server.server_address[1]}")
    threading.Thread(target=server.serve_forever, daemon=True).start()


def serve_probe(address, port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(64)
    if port == 0:
        say(f"probe port {listener.getsockname()[1]}")

    def accept_loop():
        while True:
            connection, peer = listener.accept()
            say(f"probe from {peer[0]}")
            connection.close()

    threading.Thread(target=accept_loop, daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--geolocation-port", type=int, default=8080)
    parser.add_argument("--probe-port", type=int, default=53)
    parser.add_argument("--country", default=Geolocation.country)
    parser.add_argument("--update-port", type=int)
    parser.add_argument("--update-folder")
    parser.add_argument("--update-version", default="")
    args = parser.parse_args()

    Geolocation.country = args.country
    serve_probe(args.address, args.probe_port)
    serve_http(args.address, args.geolocation_port, Geolocation, "geolocation")
    if args.update_port is not None:
        UpdateService.folder = args.update_folder
        UpdateService.version = args.update_version
        serve_http(args.address, args.update_port, UpdateService, "update")
    say("ready")
    threading.Event().wait()


if __name__ == "__main__":
    main()
