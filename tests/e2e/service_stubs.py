#!/usr/bin/python3
"""The outside services a node expects, served from the bed's bridge namespace.

- Geolocation: plain HTTP, GET /json and /json/<address>, answering
  {"status": "success", "query": <address>, "country": <country>}; the address
  is the asked one or else the caller's own.
- Local-address probe: a TCP listener that accepts and closes, on port 53
  (the node finds its peer-facing interface by connecting to it).

Prints "ready" on standard output once every listener is bound, then serves
until it is terminated. Every request is printed as one line
("geolocation <path> from <address>", "probe from <address>") so a test can
assert on what the node asked.
"""

import argparse
import json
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


def serve_probe(address, port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(64)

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
    args = parser.parse_args()

    Geolocation.country = args.country
    serve_probe(args.address, args.probe_port)
    server = ThreadingHTTPServer((args.address, args.geolocation_port), Geolocation)
    server.daemon_threads = True
    say("ready")
    server.serve_forever()


if __name__ == "__main__":
    main()
