#!/usr/bin/python3
"""Two IP-geolocation services on 127.0.0.1 for the tests: an unencrypted
primary ("/json[/ip]": query, country) and a TLS fallback ("/api/json[/ip]":
ipAddress, countryName). The asked address picks the behaviour:
  10.0.0.1  the primary answers after 4 s
  10.0.0.2  the primary answers with text that is not JSON
  10.0.0.3  the primary answers with a JSON array
  10.0.0.4  the primary answers with text that is not JSON, the fallback with status 500
Prints "READY <primary port> <fallback port>", then one line per request.

Usage: geolocation_stub.py CERT KEY
"""

import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    fallback = False

    def log_message(self, *args):
        pass

    def reply(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        print(("fallback " if self.fallback else "primary ") + self.path, flush=True)
        prefix = "/api/json" if self.fallback else "/json"
        if not self.path.startswith(prefix):
            return self.reply(404, "{}")
        asked = self.path[len(prefix) + 1:]
        address = asked or "203.0.113.9"
        if self.fallback:
            if asked == "10.0.0.4":
                return self.reply(500, "{}")
            return self.reply(200, json.dumps({"ipAddress": address,
                                               "countryName": "United Kingdom of Great Britain and Northern Ireland"}))
        if asked == "10.0.0.1":
            time.sleep(4)
        if asked in ("10.0.0.2", "10.0.0.4"):
            return self.reply(200, "{not json")
        if asked == "10.0.0.3":
            return self.reply(200, "[1, 2]")
        return self.reply(200, json.dumps({"query": address, "country": "United States of America"}))


class Fallback(Handler):
    fallback = True


def main():
    primary = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    fallback = ThreadingHTTPServer(("127.0.0.1", 0), Fallback)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    fallback.socket = context.wrap_socket(fallback.socket, server_side=True)
    for server in (primary, fallback):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("READY %d %d" % (primary.server_address[1], fallback.server_address[1]), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
