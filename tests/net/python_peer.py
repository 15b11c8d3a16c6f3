#!/usr/bin/python3
"""An independent peer of the node, written only from the wire format.

It speaks the peer protocol with Debian's websockets, PyNaCl and msgpack and
b3sum, sharing no code with the node: the plain key frame, the encrypted JSON
handshake, encrypted binary envelopes signed by an Ed25519 actor, and error
notices. The test reads its events as JSON lines on standard output.

Usage: python_peer.py SCENARIO URL ACTOR_SECRET_HEX NODE_ACTOR_PUBLIC_HEX [OPTIONS_JSON]

The "listen" scenario completes the handshake and then prints the type,
status, message id and origin of every envelope it receives, until the node
closes the connection.
"""

import asyncio
import base64
import json
import os
import socket
import subprocess
import sys

import msgpack
import nacl.bindings as sodium
import websockets


def emit(kind, **fields):
    fields["event"] = kind
    print(json.dumps(fields), flush=True)


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text):
    text = text.replace("-", "+").replace("_", "/")
    return base64.b64decode(text + "=" * (-len(text) % 4))


def blake3_hex(data):
    return subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True,
                          check=True).stdout.decode().split()[0]


class Channel:
    """The connection keys of one side and the box with the other side."""

    def __init__(self):
        self.public, self.secret = sodium.crypto_sign_keypair()
        self.curve_secret = sodium.crypto_sign_ed25519_sk_to_curve25519(self.secret)
        self.peer_curve = None

    def take_peer_key(self, key):
        self.peer_curve = sodium.crypto_sign_ed25519_pk_to_curve25519(key)

    def seal(self, plain):
        nonce = os.urandom(24)
        return nonce + sodium.crypto_box(plain, nonce, self.peer_curve, self.curve_secret)

    def open(self, frame):
        return sodium.crypto_box_open(frame[24:], frame[:24], self.peer_curve, self.curve_secret)


def envelope_hash(mode, kind, status, message_id, origin, data):
    covered = (mode.to_bytes(4, "little", signed=True) + kind.to_bytes(4, "little", signed=True) +
               status.to_bytes(4, "little", signed=True) + message_id.encode() + origin.encode() + data)
    return blake3_hex(covered)


def make_frame(actor_secret, actor_id, mode, kind, status, data, message_id=None):
    message_id = message_id or os.urandom(8).hex()[:15]
    digest = envelope_hash(mode, kind, status, message_id, actor_id, data)
    signature = sodium.crypto_sign(digest.encode(), actor_secret)[:64]
    body = [mode, kind, status, message_id.encode(), actor_id.encode(), actor_id.encode(), [], [], data]
    return msgpack.packb(body, use_bin_type=False) + signature


def read_frame(frame, node_public):
    body = msgpack.unpackb(frame[:-64], raw=True)
    signature = frame[-64:]
    mode, kind, status, message_id, relay, origin, reached, hop, data = body
    digest = envelope_hash(mode, kind, status, message_id.decode(), origin.decode(), data)
    try:
        sodium.crypto_sign_open(signature + digest.encode(), node_public)
        verified = True
    except Exception:
        verified = False
    return {"mode": mode, "type": kind, "status": status, "message_id": message_id.decode(),
            "origin": origin.decode(), "hash": digest, "verified": verified, "data": data.hex()}


def custom(actor_id, text):
    return msgpack.packb([actor_id.encode(), text.encode()], use_bin_type=False)


async def run(scenario, url, actor_secret, node_public, options):
    actor_public = actor_secret[32:]
    actor_id = blake3_hex(actor_public)[:40]
    channel = Channel()
    max_queue = options.get("max_queue", 32)
    read_limit = options.get("read_limit", 2 ** 16)
    sock = None
    if "receive_buffer" in options:
        # A small receive buffer lets the node's unsent bytes pile up quickly.
        host, port = url[len("ws://"):].split(":")
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, options["receive_buffer"])
        sock.connect((host, int(port)))
    async with websockets.connect(url, max_size=None, max_queue=max_queue, read_limit=read_limit,
                                  write_limit=2 ** 24, ping_interval=None, origin=None, sock=sock) as ws:
        key_text = await ws.recv()
        node_key = unb64(key_text)
        emit("key", length=len(node_key))

        if scenario == "silent":
            try:
                await asyncio.wait_for(ws.wait_closed(), 30)
                emit("closed", code=ws.close_code)
            except asyncio.TimeoutError:
                emit("open")
            return
        if scenario == "key":
            # A key frame of that many bytes of the key (zero bytes added past 32).
            length = options["key_length"]
            await ws.send(b64((channel.public + bytes(length))[:length]))
            try:
                while True:
                    message = await asyncio.wait_for(ws.recv(), 10)
                    emit("received", binary=not isinstance(message, str))
            except websockets.ConnectionClosed as closed:
                emit("closed", code=closed.code)
            except asyncio.TimeoutError:
                emit("open")
            return

        channel.take_peer_key(node_key)
        await ws.send(b64(channel.public))

        handshake_text = await ws.recv()
        node_handshake = channel.open(unb64(handshake_text)).decode()
        emit("handshake", text=node_handshake)

        if scenario == "notice":
            await ws.send(b64(channel.seal(options["notice"].encode())))
            try:
                while True:
                    message = await asyncio.wait_for(ws.recv(), 10)
                    if isinstance(message, str):
                        emit("text", text=channel.open(unb64(message)).decode(errors="replace"))
            except websockets.ConnectionClosed as closed:
                emit("closed", code=closed.code)
            return

        if scenario == "overflow":
            chunk = os.urandom(1024 * 1024)
            try:
                for _ in range(options.get("megabytes", 12)):
                    await ws.send(chunk)
                await asyncio.wait_for(ws.wait_closed(), 10)
                emit("closed", code=ws.close_code)
            except websockets.ConnectionClosed as closed:
                emit("closed", code=closed.code)
            return

        if scenario == "early":
            frame = make_frame(actor_secret, actor_id, 5, 0, 0, custom(actor_id, "early"))
            await ws.send(channel.seal(frame))

        if scenario == "big" and "before" in options:
            # One binary frame of that many bytes before the handshake.
            try:
                await ws.send(os.urandom(options["before"]))
                await asyncio.wait_for(ws.wait_closed(), options.get("wait", 5))
                emit("closed", code=ws.close_code)
            except asyncio.TimeoutError:
                emit("open")
            except websockets.ConnectionClosed:
                emit("closed", code=ws.close_code)
            return

        mine = {"network_id": options.get("network_id", "0" * 40), "version": options.get("version", "0.22.3"),
                "identifier": options.get("identifier", "python-peer"), "socket_type": 0,
                "your_ip": "127.0.0.1", "connections": [], "is_available": True, "socket_mode": 0}
        await ws.send(b64(channel.seal(json.dumps(mine, separators=(",", ":")).encode())))

        if scenario == "listen":
            # Reports every envelope the node sends until the connection ends.
            emit("listening")
            try:
                while True:
                    message = await ws.recv()
                    if isinstance(message, str):
                        emit("text", text=channel.open(unb64(message)).decode(errors="replace"))
                        continue
                    info = read_frame(channel.open(message), node_public)
                    emit("envelope", type=info["type"], status=info["status"], message_id=info["message_id"],
                         origin=info["origin"])
            except websockets.ConnectionClosed as closed:
                emit("closed", code=closed.code)
            return

        if scenario in ("early", "handshake"):
            frame = make_frame(actor_secret, actor_id, 5, 0, 0, custom(actor_id, "after"))
            await ws.send(channel.seal(frame))

        if scenario == "big":
            try:
                # A signed message carrying that many bytes of text.
                text = "x" * options["after"]
                frame = make_frame(actor_secret, actor_id, 5, 0, 0, custom(actor_id, text))
                await ws.send(channel.seal(frame))
                emit("sent", size=len(frame) + 40)
                await asyncio.wait_for(ws.wait_closed(), options.get("wait", 5))
                emit("closed", code=ws.close_code)
            except asyncio.TimeoutError:
                emit("open")
            except websockets.ConnectionClosed:
                emit("closed", code=ws.close_code)
            return

        if scenario == "nils":
            # An envelope whose relay element is an array of that many nils
            # (unsigned: the node must refuse it before any sender check).
            count = options["nils"]
            envelope = (b"\x99\x00\x00\x00\xaf" + b"0" * 15 + b"\xdd" + count.to_bytes(4, "big") +
                        b"\xc0" * count + b"\xa0\x90\x90\xa0")
            await ws.send(channel.seal(envelope + bytes(64)))
            emit("sent", size=len(envelope) + 64 + 40)
            await asyncio.sleep(options.get("linger", 0))
            emit("done")
            return

        if scenario == "stall":
            # Stop reading until the node has queued everything, then drain.
            emit("stalling")
            await asyncio.sleep(options.get("stall_seconds", 3))

        if "linger" in options:
            await asyncio.sleep(options["linger"])

        wanted = options.get("receive", 0)
        received = 0
        while received < wanted:
            message = await asyncio.wait_for(ws.recv(), 30)
            if isinstance(message, str):
                emit("text", text=channel.open(unb64(message)).decode(errors="replace"))
                continue
            plain = channel.open(message)
            info = read_frame(plain, node_public)
            info["size"] = len(plain)
            if info["size"] > 4096:
                del info["data"]
            emit("binary", **info)
            received += 1
        emit("done")


def main():
    scenario, url, secret_hex, node_public_hex = sys.argv[1:5]
    options = json.loads(sys.argv[5]) if len(sys.argv) > 5 else {}
    try:
        asyncio.run(run(scenario, url, bytes.fromhex(secret_hex), bytes.fromhex(node_public_hex), options))
    except Exception as failure:
        emit("error", text=repr(failure))


if __name__ == "__main__":
    main()
