#!/usr/bin/env python3
"""An independent debugger-hub client: the handshake, the SHA-1 password
substitute, the handover to the debug server, its second handshake and one
heartbeat, written with nothing but the standard library (socket, struct,
hashlib).

    hub_client.py HOST PORT USER PASSWORD

Prints one JSON object describing what the host sent and exits 0 when every
step went as it should, 1 otherwise.
"""

import hashlib
import json
import os
import socket
import struct
import sys

CLIENT_VERSION = 7.60001


def utf16(text):
    return text.encode("utf-16-be")


def text_field(text):
    data = utf16(text)
    return struct.pack(">I", len(data)) + data


class Stream:
    def __init__(self, sock):
        self.sock = sock

    def read(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError("connection closed after %d of %d bytes" % (len(out), n))
            out += chunk
        return out

    def word(self):
        return struct.unpack(">I", self.read(4))[0]

    def field(self, limit=4096):
        n = self.word()
        if n & 0x80000000 or n > limit:
            raise ValueError("field length %d" % n)
        return self.read(n)


def handshake(sock, seed):
    local = sock.getsockname()
    body = text_field("ZEZUZ") + text_field("%s:%d" % (local[0], local[1])) + struct.pack(">I", 8) + seed
    return struct.pack(">d", CLIENT_VERSION) + struct.pack(">I", len(body)) + body


def read_reply(stream):
    version = struct.unpack(">d", stream.read(8))[0]
    name = stream.field().decode("utf-16-be")
    address = stream.field().decode("utf-16-be")
    selector = stream.word()
    seed = stream.field()
    indicator = stream.word() if version > 7.6 else None
    return {"version": version, "systemName": name, "address": address, "selector": selector,
            "seedLength": len(seed), "indicator": indicator}, seed


def substitute(user, password, client_seed, server_seed):
    w = utf16(user.upper().ljust(10))
    token = hashlib.sha1(w + utf16(password)).digest()
    return hashlib.sha1(token + server_seed + client_seed + w + struct.pack(">Q", 1)).digest()


def authentication(user, password, client_seed, server_seed):
    body = text_field(user.upper()) + struct.pack(">II", 1, 20) + substitute(user, password, client_seed, server_seed)
    return struct.pack(">I", len(body)) + body


def frame(kind, payload):
    return struct.pack(">II", kind, len(payload)) + payload


def main():
    host, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    report = {}
    sock = socket.create_connection((host, port), timeout=10)
    stream = Stream(sock)
    ok = True
    try:
        seed = os.urandom(8)
        sock.sendall(handshake(sock, seed))
        hub, hub_seed = read_reply(stream)
        report["hub"] = hub
        ok &= hub["selector"] == 1 and hub["seedLength"] == 8 and hub["indicator"] in (None, 0)
        sock.sendall(authentication(user, password, seed, hub_seed))
        report["hubResult"] = stream.word()
        ok &= report["hubResult"] == 0

        slots = b"".join(text_field(user.upper() if slot == 4 else "") for slot in range(1, 9))
        sock.sendall(frame(500, slots + struct.pack(">I", 0)))
        server, server_seed = read_reply(stream)
        report["server"] = server
        ok &= server["systemName"].upper() == hub["systemName"].upper()
        second = os.urandom(8)
        sock.sendall(handshake(sock, second))
        if server["version"] <= 7.6:
            sock.sendall(authentication(user, password, second, server_seed))
            report["serverResult"] = stream.word()
            ok &= report["serverResult"] == 0

        sock.sendall(frame(541, struct.pack(">I", 1)))
        kind, length = struct.unpack(">II", stream.read(8))
        number = struct.unpack(">I", stream.read(length))[0] if length == 4 else None
        report["heartbeat"] = {"kind": kind, "number": number}
        ok &= kind == 1534 and number == 1
    except (EOFError, ValueError, OSError) as e:
        report["error"] = str(e)
        ok = False
    finally:
        sock.close()
    report["ok"] = bool(ok)
    print(json.dumps(report, sort_keys=True))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
