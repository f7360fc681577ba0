#!/usr/bin/env python3
"""The environment manager as its peers and a hostile local web page meet it.

    yvo_peer_check.py --port N --token T --origin O --artifacts DIR --scratch DIR

Independent clients only: Python's http.client and raw sockets (the
WebSocket frames are written and read here, byte by byte as RFC 6455 gives
them) and curl. In order:

1. Who may call: the token, the allowed origin, the loopback Host; a foreign
   page's form post, fetch and WebSocket, a name rebound to 127.0.0.1.
2. HTTP as peers write it: keep-alive, pipelining (also behind a body no
   handler reads), HTTP/1.0, chunked bodies, bodies and headers over the
   bounds, "Expect: 100-continue", bad request lines, unknown methods, and
   the names of the one route that serves files (artifacts).
3. WebSocket: the handshake's checks, fragments with control frames between
   them, ping and pong, frames a client must not send, the message bounds,
   UTF-8 of text messages, close codes and the closing handshake, and a
   client that vanishes in the middle of a message.
4. Slow clients, on the server's own clock: the test that started the
   server moves it when this script prints "advance <seconds>" and answers
   with a line on standard input.

--artifacts is the artifacts folder of a session below the server's artifact
root; --scratch a private folder for files. Prints "FAIL <name> <detail>" for
every failed check and last "N passed, M failed"; exit status 0 when none
failed, 1 otherwise, 2 on a usage error.
"""

import argparse
import base64
import hashlib
import http.client
import json
import os
import socket
import struct
import subprocess
import sys
import time

# How long a reply may take before a check counts it as missing. Nothing here
# waits for a budget to pass: the server's budgets run on its own clock.
REPLY_WAIT = 10.0

passed = 0
failed = 0


def check(name, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
        print(f"FAIL {name} {detail}", flush=True)


class Peer:
    def __init__(self, args):
        self.port = args.port
        self.token = args.token
        self.origin = args.origin
        self.host = f"127.0.0.1:{args.port}"
        self.artifacts = args.artifacts
        self.scratch = args.scratch

    def auth(self):
        return {"Authorization": f"Bearer {self.token}"}

    # One exchange with http.client on a connection of its own.
    def request(self, method, path, headers=None, body=None, host=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=REPLY_WAIT)
        try:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            conn.putheader("Host", host or self.host)
            for k, v in (headers or {}).items():
                conn.putheader(k, v)
            if body is not None:
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body)
            r = conn.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            conn.close()

    def post_json(self, path, value, headers=None):
        h = dict(self.auth())
        h["Content-Type"] = "application/json"
        h.update(headers or {})
        return self.request("POST", path, h, json.dumps(value).encode())

    # Raw bytes in, everything the server sends until it closes (or until
    # `wait` passes without a byte).
    def raw(self, data, wait=REPLY_WAIT):
        s = socket.create_connection(("127.0.0.1", self.port))
        s.settimeout(wait)
        try:
            s.sendall(data)
            out = b""
            while True:
                try:
                    b = s.recv(65536)
                except (socket.timeout, ConnectionResetError):
                    break
                if not b:
                    break
                out += b
            return out
        finally:
            s.close()

    def curl(self, *args):
        p = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", *args],
                           capture_output=True, text=True, timeout=60)
        return p.stdout.strip()


def statuses(text):
    """The status codes of the responses in `text`, in order."""
    out = []
    at = 0
    while True:
        at = text.find(b"HTTP/1.", at)
        if at < 0:
            return out
        out.append(int(text[at + 9:at + 12]))
        at += 12


# ---- 1. Who may call ----

def admission(p):
    evil = "http://evil.example"
    form = {"Content-Type": "application/x-www-form-urlencoded"}
    target = os.path.join(p.scratch, "planted.txt")
    rows = [
        # name, method, path, headers, body, status
        ("no token", "GET", "/api/ready", {}, None, 401),
        ("a token of another server", "GET", "/api/ready", {"Authorization": "Bearer " + "d" * 64}, None, 401),
        ("the token cut short", "GET", "/api/ready", {"Authorization": "Bearer " + p.token[:-1]}, None, 401),
        ("the token as a basic credential", "GET", "/api/ready",
         {"Authorization": "Basic " + base64.b64encode(b"u:" + p.token.encode()).decode()}, None, 401),
        ("the token, scheme in lower case", "GET", "/api/ready", {"Authorization": "bearer " + p.token}, None, 200),
        ("the token as a query value", "GET", "/api/ready?token=" + p.token, {}, None, 200),
        ("the token as a cookie", "GET", "/api/ready", {"Cookie": "token=" + p.token}, None, 401),
        ("the allowed origin with the token", "GET", "/api/ready", {**p.auth(), "Origin": p.origin}, None, 200),
        # A foreign page: its fetch and its form post carry its Origin; even
        # a page that learnt the token gets nothing.
        ("a foreign fetch with the token", "GET", "/api/ready", {**p.auth(), "Origin": evil}, None, 403),
        ("a foreign form post", "POST", "/api/ifs/save_raw?token=" + p.token, {**form, "Origin": evil},
         f"path={target}&content=x".encode(), 403),
        ("a sandboxed page (Origin null)", "GET", "/api/ready", {**p.auth(), "Origin": "null"}, None, 403),
        ("the allowed host on another port", "GET", "/api/ready", {**p.auth(), "Origin": p.origin[:p.origin.rfind(":")] + ":1"},
         None, 403),
        ("the allowed origin's host over https", "GET", "/api/ready", {**p.auth(), "Origin": "https" + p.origin[4:]}, None, 403),
        ("a foreign preflight", "OPTIONS", "/api/ifs/save",
         {"Origin": evil, "Access-Control-Request-Method": "POST", "Access-Control-Request-Headers": "content-type"}, None, 403),
        # A name rebound to 127.0.0.1 still names itself in Host.
        ("a rebound name", "GET", "/api/ready", p.auth(), None, 421),
        # What goes without the token: the ping, not from a foreign page.
        # The artifacts need it (any local user could read them otherwise),
        # in the query too: a page's <img> sends no header.
        ("the ping without a token", "GET", "/debug/ping", {}, None, 200),
        ("a foreign page's ping", "GET", "/debug/ping", {"Origin": evil}, None, 403),
        ("a foreign page's artifact", "GET", "/api/artifacts/note.txt", {**p.auth(), "Origin": evil}, None, 403),
    ]
    for name, method, path, headers, body, status in rows:
        host = f"rebind.example:{p.port}" if name == "a rebound name" else None
        got, h, _ = p.request(method, path, headers, body, host=host)
        check("admission: " + name, got == status, f"{got} (want {status})")
        if status >= 400:
            check("admission: " + name + " names no origin", "access-control-allow-origin" not in h, str(h))
    check("admission: a foreign form post plants nothing", not os.path.exists(target))

    # The allowed origin's preflight, and what the answers tell a page.
    got, h, _ = p.request("OPTIONS", "/api/ifs/save",
                          {"Origin": p.origin, "Access-Control-Request-Method": "POST",
                           "Access-Control-Request-Headers": "authorization, content-type"})
    check("admission: the allowed preflight", got == 200 and h.get("access-control-allow-origin") == p.origin and
          "POST" in h.get("access-control-allow-methods", "") and
          "authorization" in h.get("access-control-allow-headers", "").lower(), f"{got} {h}")
    check("admission: credentials are not allowed", "access-control-allow-credentials" not in h, str(h))
    got, h, _ = p.request("GET", "/api/ready", {**p.auth(), "Origin": p.origin})
    check("admission: the allowed origin, named back", h.get("access-control-allow-origin") == p.origin and
          "origin" in h.get("vary", "").lower(), str(h))

    # curl as a rebinding page's browser would: the name resolved to
    # 127.0.0.1, the request sent with the name.
    code = p.curl("--resolve", f"rebind.example:{p.port}:127.0.0.1", "-H", f"Authorization: Bearer {p.token}",
                  f"http://rebind.example:{p.port}/api/ready")
    check("admission: curl through a rebound name", code == "421", code)
    code = p.curl("-H", f"Authorization: Bearer {p.token}", f"http://localhost:{p.port}/api/ready")
    check("admission: localhost is this server", code == "200", code)
    # The Host must name this server's port too.
    got, _, _ = p.request("GET", "/api/ready", p.auth(), host=f"127.0.0.1:{p.port + 1}")
    check("admission: another port in Host", got == 421, str(got))
    got, _, _ = p.request("GET", "/api/ready", p.auth(), host="127.0.0.1")
    check("admission: no port in Host", got == 421, str(got))

    # Only the loopback address it was given listens: not the rest of
    # 127.0.0.0/8, not ::1, not the machine's other addresses.
    addresses = ["127.0.0.2", "::1"]
    try:
        addresses += subprocess.run(["hostname", "-I"], capture_output=True, text=True, timeout=10).stdout.split()
    except (OSError, subprocess.SubprocessError):
        pass
    for address in addresses:
        try:
            family = socket.AF_INET6 if ":" in address else socket.AF_INET
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.settimeout(REPLY_WAIT)
                s.connect((address, p.port))
            reached = True
        except OSError:
            reached = False
        check(f"admission: nothing listens on {address}", not reached)


# ---- 2. HTTP as peers write it ----

def http_framing(p):
    host = f"Host: {p.host}\r\n".encode()
    auth = f"Authorization: Bearer {p.token}\r\n".encode()
    ping = b"GET /debug/ping HTTP/1.1\r\n" + host + b"\r\n"
    last = b"GET /debug/ping HTTP/1.1\r\n" + host + b"Connection: close\r\n\r\n"

    # Keep-alive: one connection, several exchanges, bodies included.
    conn = http.client.HTTPConnection("127.0.0.1", p.port, timeout=REPLY_WAIT)
    sockets = set()
    results = []
    for i in range(3):
        conn.request("POST", "/api/ifs", body=json.dumps({"kind": "nothing"}),
                     headers={**p.auth(), "Content-Type": "application/json"})
        r = conn.getresponse()
        results.append((r.status, r.read()))
        sockets.add(id(conn.sock))
        conn.request("GET", "/debug/ping")
        r = conn.getresponse()
        results.append((r.status, r.read()[:6]))
    conn.close()
    check("http: keep-alive", results == [(200, b"[]"), (200, b'{"ok":')] * 3 and len(sockets) == 1, str(results))

    # Pipelining: everything sent at once, answered in order; also behind a
    # body that no handler reads.
    body = b'{"kind":"nothing"}'
    post = (b"POST /api/ifs HTTP/1.1\r\n" + host + auth + b"Content-Type: application/json\r\nContent-Length: " +
            str(len(body)).encode() + b"\r\n\r\n" + body)
    rows = [
        ("three requests at once", ping + post + last, [200, 200, 200]),
        ("behind a path not served", b"POST /nowhere HTTP/1.1\r\n" + host + auth + b"Content-Length: 5\r\n\r\nGET /" + last,
         [404, 200]),
        ("behind a method not served", b"PUT /api/ifs HTTP/1.1\r\n" + host + auth +
         b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + last, [405, 200]),
        ("behind a preflight with a body", b"OPTIONS /api/ifs HTTP/1.1\r\n" + host + b"Origin: " + p.origin.encode() +
         b"\r\nAccess-Control-Request-Method: POST\r\nContent-Length: 3\r\n\r\nabc" + last, [200, 200]),
        ("behind a HEAD", b"HEAD /debug/ping HTTP/1.1\r\n" + host + b"\r\n" + last, [200, 200]),
    ]
    for name, data, want in rows:
        got = statuses(p.raw(data))
        check("http: pipelined, " + name, got == want, f"{got} (want {want})")

    # HTTP/1.0: closed after the answer unless the client keeps it alive.
    text = p.raw(b"GET /debug/ping HTTP/1.0\r\n" + host + b"\r\n" + ping)
    check("http: HTTP/1.0 closes after one answer", statuses(text) == [200], text[:200])
    text = p.raw(b"GET /debug/ping HTTP/1.0\r\n" + host + b"Connection: keep-alive\r\n\r\n" +
                 b"GET /debug/ping HTTP/1.0\r\n" + host + b"\r\n")
    check("http: HTTP/1.0 kept alive", statuses(text) == [200, 200], text[:300])
    conn = http.client.HTTPConnection("127.0.0.1", p.port, timeout=REPLY_WAIT)
    conn._http_vsn, conn._http_vsn_str = 10, "HTTP/1.0"
    conn.request("POST", "/api/ifs", body=b'{"kind":"nothing"}', headers={**p.auth(), "Content-Type": "application/json"})
    r = conn.getresponse()
    check("http: an HTTP/1.0 post", r.status == 200 and r.read() == b"[]", str(r.status))
    conn.close()

    # Chunked bodies: the saved file holds the chunks joined; extensions and
    # trailers are read over; a chunked body over 2 MiB is refused.
    saved = os.path.join(p.scratch, "chunked.txt")
    conn = http.client.HTTPConnection("127.0.0.1", p.port, timeout=REPLY_WAIT)
    text = json.dumps({"path": saved, "content": "one two three"}).encode()
    chunks = [text[:7], text[7:20], text[20:]]
    conn.request("POST", "/api/ifs/save_raw", body=iter(chunks), encode_chunked=True,
                 headers={**p.auth(), "Content-Type": "application/json"})
    r = conn.getresponse()
    r.read()
    conn.close()
    check("http: a chunked body", r.status == 200 and open(saved).read() == "one two three", str(r.status))
    text = p.raw(b"POST /api/ifs HTTP/1.1\r\n" + host + auth + b"Content-Type: application/json\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n5;ext=1\r\n{\"kin\r\nd\r\nd\":\"nothing\"}\r\n0\r\nX-Trailer: t\r\n\r\n" + last)
    check("http: chunk extensions and a trailer", statuses(text) == [200, 200] and b"\r\n\r\n[]" in text, text[:300])
    big = b"{\"kind\":\"nothing\",\"x\":\"" + b"y" * (2 << 20) + b"\"}"
    chunked = b"".join(b"%x\r\n" % len(big[i:i + 65536]) + big[i:i + 65536] + b"\r\n" for i in range(0, len(big), 65536))
    text = p.raw(b"POST /api/ifs HTTP/1.1\r\n" + host + auth + b"Content-Type: application/json\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n" + chunked + b"0\r\n\r\n")
    check("http: a chunked body over 2 MiB", statuses(text)[:1] == [413], text[:200])
    just = b"{\"kind\":\"nothing\",\"x\":\"" + b"y" * ((2 << 20) - 25) + b"\"}"
    got, _, _ = p.request("POST", "/api/ifs", {**p.auth(), "Content-Type": "application/json"}, just)
    check("http: a body of exactly 2 MiB", len(just) == 2 << 20 and got == 200, f"{got} {len(just)}")
    # http.client sends a body whole before it reads: more than the sockets
    # hold must still leave it its 413.
    try:
        got, _, _ = p.request("POST", "/api/ifs", {**p.auth(), "Content-Type": "application/json"}, b" " * (24 << 20))
        detail = str(got)
    except OSError as e:
        got, detail = 0, repr(e)
    check("http: a body over the bound sent whole", got == 413, detail)

    # "Expect: 100-continue": the interim answer comes before the body is sent.
    s = socket.create_connection(("127.0.0.1", p.port))
    s.settimeout(REPLY_WAIT)
    s.sendall(b"POST /api/ifs HTTP/1.1\r\n" + host + auth + b"Content-Type: application/json\r\nExpect: 100-continue\r\n"
              b"Content-Length: 18\r\nConnection: close\r\n\r\n")
    interim = b""
    try:
        while b"\r\n\r\n" not in interim:
            b = s.recv(1)
            if not b:
                break
            interim += b
    except socket.timeout:
        pass
    s.sendall(b'{"kind":"nothing"}')
    rest = b""
    try:
        while True:
            b = s.recv(65536)
            if not b:
                break
            rest += b
    except socket.timeout:
        pass
    s.close()
    check("http: 100 Continue before the body", interim.startswith(b"HTTP/1.1 100") and statuses(rest) == [200],
          repr(interim[:40]) + repr(rest[:40]))
    # A refusal that needs no body is final at once: no 100, and the body is
    # never waited for.
    text = p.raw(b"POST /api/ifs HTTP/1.1\r\n" + host + b"Content-Type: application/json\r\nExpect: 100-continue\r\n"
                 b"Content-Length: 18\r\n\r\n")
    check("http: a refusal instead of 100 Continue", statuses(text) == [401], text[:100])

    # Headers over 16 KiB, in many small fields; just under it is served.
    many = b"".join(b"X-F%d: %s\r\n" % (i, b"v" * 100) for i in range(170))
    text = p.raw(b"GET /debug/ping HTTP/1.1\r\n" + host + many + b"\r\n")
    check("http: headers over the bound", statuses(text) == [431], text[:100])
    text = p.raw(b"GET /debug/ping HTTP/1.1\r\n" + host + many[:15000] + b"X-End: 1\r\nConnection: close\r\n\r\n")
    check("http: headers within the bound", statuses(text) == [200], text[:100])

    # Request lines and fields a server must refuse.
    bad = [
        ("no version", b"GET /debug/ping\r\n" + host + b"\r\n"),
        ("an extra word", b"GET /debug/ping HTTP/1.1 x\r\n" + host + b"\r\n"),
        ("two blanks", b"GET  /debug/ping HTTP/1.1\r\n" + host + b"\r\n"),
        ("a version that is no version", b"GET /debug/ping HTTP/x.1\r\n" + host + b"\r\n"),
        ("a NUL in the target", b"GET /debug/\x00ping HTTP/1.1\r\n" + host + b"\r\n"),
        ("a blank in the target", b"GET /debug/ ping HTTP/1.1\r\n" + host + b"\r\n"),
        ("a field without a colon", b"GET /debug/ping HTTP/1.1\r\n" + host + b"Broken\r\n\r\n"),
        ("a blank before the colon", b"GET /debug/ping HTTP/1.1\r\n" + host + b"X-A : 1\r\n\r\n"),
        ("a negative length", b"POST /api/ifs HTTP/1.1\r\n" + host + b"Content-Length: -1\r\n\r\n"),
        ("a length that is no number", b"POST /api/ifs HTTP/1.1\r\n" + host + b"Content-Length: 1x\r\n\r\n"),
        ("a length with a sign", b"POST /api/ifs HTTP/1.1\r\n" + host + auth +
         b"Content-Type: application/json\r\nContent-Length: +18\r\n\r\n{\"kind\":\"nothing\"}" + last),
        ("chunked twice", b"POST /api/ifs HTTP/1.1\r\n" + host + auth + b"Content-Type: application/json\r\n"
         b"Transfer-Encoding: chunked, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + last),
        ("a field name with a blank", b"GET /debug/ping HTTP/1.1\r\n" + host + b"X A: 1\r\n\r\n"),
        ("HTTP/2.0 in an HTTP/1 request line", b"GET /debug/ping HTTP/2.0\r\n" + host + b"\r\n"),
        ("the HTTP/2 preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"),
        ("a transfer coding other than chunked", b"POST /api/ifs HTTP/1.1\r\n" + host + auth +
         b"Content-Type: application/json\r\nTransfer-Encoding: gzip\r\n\r\n" + last),
        ("a chunk size that is no number", b"POST /api/ifs HTTP/1.1\r\n" + host + auth +
         b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"),
    ]
    for name, data in bad:
        text = p.raw(data)
        got = statuses(text)
        check("http: refused, " + name, got == [400] or (got == [] and text == b""), f"{got} {text[:80]!r}")
    # An obsolete folded field is read as one value or refused.
    text = p.raw(b"GET /debug/ping HTTP/1.1\r\n" + host + b"X-A: 1\r\n 2\r\nConnection: close\r\n\r\n")
    check("http: a folded field", statuses(text) in ([200], [400]), text[:80])

    # Methods: an unknown or a lower-case one is not served; TRACE echoes
    # nothing; CONNECT reaches no route.
    for method, path, allow in [("BREW", "/debug/ping", "GET,HEAD"), ("get", "/debug/ping", "GET,HEAD"),
                                ("TRACE", "/debug/ping", "GET,HEAD"), ("PROPFIND", "/api/ifs", "POST"),
                                ("DELETE", "/api/ifs/remove", "POST")]:
        got, h, body = p.request(method, path, p.auth())
        check(f"http: method {method}", got == 405 and h.get("allow") == allow and b"Authorization" not in body,
              f"{got} {h.get('allow')}")
    text = p.raw(f"CONNECT 127.0.0.1:{p.port} HTTP/1.1\r\n".encode() + host + auth + b"Connection: close\r\n\r\n")
    check("http: CONNECT", statuses(text)[:1] in ([400], [404], [405]), text[:80])
    # Paths are taken as sent: nothing is resolved into a served route.
    for path in ["/debug/ping/", "/debug//ping", "/api/ifs/../ready", "/debug/%70ing", "//debug/ping", "/DEBUG/PING"]:
        got, _, _ = p.request("GET", path, p.auth())
        check(f"http: path {path}", got == 404, str(got))


def artifacts(p):
    os.makedirs(os.path.join(p.artifacts, "sub"), exist_ok=True)
    with open(os.path.join(p.artifacts, "note.txt"), "w") as f:
        f.write("<b>note</b>")
    with open(os.path.join(p.artifacts, "sub", "deep.txt"), "w") as f:
        f.write("deep")
    # The token is needed, in the query too (a page's <img> sends no header).
    got, _, _ = p.request("GET", "/api/artifacts/note.txt")
    check("artifacts: without the token", got == 401, str(got))
    got, _, data = p.request("GET", "/api/artifacts/note.txt?token=" + p.token)
    check("artifacts: the token in the query", got == 200 and data == b"<b>note</b>", f"{got} {data[:40]!r}")
    secret = os.path.join(p.scratch, "secret.txt")
    with open(secret, "w") as f:
        f.write("secret")
    # A link out of the artifacts folder, and a folder above it holding a
    # file by the name a "../" would reach.
    link = os.path.join(p.artifacts, "out.txt")
    if not os.path.lexists(link):
        os.symlink(secret, link)
    with open(os.path.join(os.path.dirname(p.artifacts), "config.toml"), "w") as f:
        f.write("secret")
    rows = [
        ("note.txt", 200, "text/plain; charset=utf-8", b"<b>note</b>"),
        ("sub%2Fdeep.txt", 200, "text/plain; charset=utf-8", b"deep"),
        ("sub%5Cdeep.txt", 200, "text/plain; charset=utf-8", b"deep"),
        ("..%2Fconfig.toml", 400, None, None),
        ("%2E%2E%2Fconfig.toml", 400, None, None),
        ("..%5Cconfig.toml", 400, None, None),
        ("sub%2F..%2F..%2Fconfig.toml", 400, None, None),
        ("%2Fetc%2Fpasswd", 400, None, None),
        ("note.txt%00.html", 400, None, None),
        ("%00", 400, None, None),
        ("out.txt", 400, None, None),
        ("%FF.txt", 400, None, None),
        ("missing.txt", 400, None, None),
    ]
    for name, status, ctype, body in rows:
        got, h, data = p.request("GET", "/api/artifacts/" + name, p.auth())
        ok = got == status and (ctype is None or h.get("content-type") == ctype) and (body is None or data == body)
        check("artifacts: " + name, ok and b"secret" not in data, f"{got} {h.get('content-type')} {data[:40]!r}")
    for path in ["/api/artifacts/", "/api/artifacts/sub/deep.txt", "/api/artifacts/../ready"]:
        got, _, _ = p.request("GET", path, p.auth())
        check("artifacts: path " + path, got == 404, str(got))


def local_paths(p):
    # The file routes act on any path they are given, but never on another
    # one than given: a NUL ends no name.
    keep = os.path.join(p.scratch, "keep")
    os.makedirs(os.path.join(keep, "inner"), exist_ok=True)
    with open(os.path.join(keep, "inner", "f"), "w") as f:
        f.write("kept")
    for route, value in [("/api/ifs/save_raw", {"path": keep + "\0/inner/f", "content": "x"}),
                         ("/api/ifs/save", {"path": keep + "\0/made/x.json", "content": 1}),
                         ("/api/ifs/remove", {"path": keep + "\0"}),
                         ("/api/ifs/remove", {"path": keep + "%00/inner"})]:
        got, _, body = p.post_json(route, value)
        check(f"paths: {route} with a NUL", got == 400 and b"NUL" in body, f"{got} {body[:80]!r}")
    got, _, body = p.post_json("/api/ifs/file", {"kind": "", "path": keep + "\0/inner/f"})
    check("paths: a read with a NUL", got != 200 and b"kept" not in body, f"{got} {body[:40]!r}")
    check("paths: nothing in place of a NUL name", open(os.path.join(keep, "inner", "f")).read() == "kept" and
          not os.path.exists(os.path.join(keep, "made")))


# ---- 3. WebSocket ----

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def accept_of(key):
    return base64.b64encode(hashlib.sha1(key + GUID).digest())


class Ws:
    """A WebSocket client written from RFC 6455, frame by frame."""

    def __init__(self, p, path="/ws", headers=None, key=None, version=b"13", request=None):
        self.s = socket.create_connection(("127.0.0.1", p.port))
        self.s.settimeout(REPLY_WAIT)
        self.key = key if key is not None else base64.b64encode(os.urandom(16))
        if request is None:
            fields = {"Host": p.host, "Upgrade": "websocket", "Connection": "Upgrade",
                      "Sec-WebSocket-Version": version.decode(), "Sec-WebSocket-Key": self.key.decode(), **p.auth()}
            fields.update(headers or {})
            request = f"GET {path} HTTP/1.1\r\n".encode() + b"".join(
                f"{k}: {v}\r\n".encode() for k, v in fields.items() if v is not None) + b"\r\n"
        self.s.sendall(request)
        head = b""
        while b"\r\n\r\n" not in head:
            try:
                b = self.s.recv(1)
            except (socket.timeout, ConnectionResetError):
                break
            if not b:
                break
            head += b
        self.head = head
        lines = head.split(b"\r\n")
        self.status = int(lines[0][9:12]) if lines[0].startswith(b"HTTP/1.") else 0
        self.headers = {}
        for line in lines[1:]:
            if b":" in line:
                k, v = line.split(b":", 1)
                self.headers[k.strip().lower().decode()] = v.strip().decode()
        self.buffer = b""

    def send(self, op, payload=b"", fin=True, mask=True, rsv=0, length=None):
        self.s.sendall(frame(op, payload, fin, mask, rsv, length))

    def recv_exact(self, n):
        while len(self.buffer) < n:
            b = self.s.recv(65536)
            if not b:
                raise EOFError
            self.buffer += b
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def read(self):
        """(opcode, fin, payload) of the next frame; ("end", reason) at the end."""
        try:
            b0, b1 = self.recv_exact(2)
            if b1 & 0x80:
                return ("masked", b1)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self.recv_exact(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self.recv_exact(8))[0]
            return (b0 & 0x0F, bool(b0 & 0x80), self.recv_exact(n))
        except EOFError:
            return ("end", "eof")
        except socket.timeout:
            return ("end", "timeout")
        except ConnectionResetError:
            return ("end", "reset")

    def message(self):
        """The next data frame's text, control frames noted on the way."""
        while True:
            f = self.read()
            if f[0] in (1, 2) or f[0] == "end" or f[0] == 8:
                return f

    def close_code(self):
        """The code of the server's close frame (answering it), after which
        the server must end the connection; None when no close came."""
        while True:
            f = self.read()
            if f[0] == "end":
                return None, f[1]
            if f[0] == 8:
                code = struct.unpack("!H", f[2][:2])[0] if len(f[2]) >= 2 else 1005
                try:
                    self.send(8, f[2][:2])
                except OSError:
                    pass
                end = self.read()
                return code, end[1] if end[0] == "end" else f"frame after the close: {end!r}"

    def close(self):
        self.s.close()


def frame(op, payload=b"", fin=True, mask=True, rsv=0, length=None):
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | (rsv << 4) | op])
    m = 0x80 if mask else 0
    if n < 126:
        head += bytes([m | n])
    elif n < 65536:
        head += bytes([m | 126]) + struct.pack("!H", n)
    else:
        head += bytes([m | 127]) + struct.pack("!Q", n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    n = len(payload)
    stream = (key * (n // 4 + 1))[:n]
    return head + key + (int.from_bytes(payload, "big") ^ int.from_bytes(stream, "big")).to_bytes(n, "big")


def ws_handshake(p):
    ws = Ws(p, "/ws")
    check("ws: the handshake", ws.status == 101 and ws.headers.get("sec-websocket-accept") == accept_of(ws.key).decode() and
          ws.headers.get("upgrade", "").lower() == "websocket" and "upgrade" in ws.headers.get("connection", "").lower(),
          repr(ws.head[:200]))
    init = ws.message()
    check("ws: the init message", init[0] == 1 and json.loads(init[2]).get("type") == "init", repr(init))
    ws.close()
    # No subprotocol is picked unless "quovanta" is offered; the token's own
    # never comes back; an extension offer goes unanswered.
    ws = Ws(p, "/ready", {"Authorization": None, "Sec-WebSocket-Protocol": f"quovanta.token.{p.token}, quovanta",
                          "Sec-WebSocket-Extensions": "permessage-deflate; client_max_window_bits", "Origin": p.origin})
    check("ws: the token as a subprotocol", ws.status == 101 and ws.headers.get("sec-websocket-protocol") == "quovanta" and
          "sec-websocket-extensions" not in ws.headers, repr(ws.head[:300]))
    ws.close()
    K = b"dGhlIHNhbXBsZSBub25jZQ=="
    rows = [
        # name, path, headers, key, version, status
        ("a key of 3 bytes", "/ws", {}, base64.b64encode(b"abc"), b"13", 400),
        ("a key of 20 bytes", "/ws", {}, base64.b64encode(b"x" * 20), b"13", 400),
        ("a key that is no base64", "/ws", {}, b"!" * 22 + b"==", b"13", 400),
        ("version 8", "/ws", {}, K, b"8", 400),
        ("no Upgrade", "/ws", {"Upgrade": None}, K, b"13", 400),
        ("Upgrade to another protocol", "/ws", {"Upgrade": "h2c"}, K, b"13", 400),
        ("Connection without upgrade", "/ws", {"Connection": "keep-alive"}, K, b"13", 400),
        ("Connection as a list, Upgrade in capitals", "/ws", {"Connection": "keep-alive, Upgrade", "Upgrade": "WebSocket"},
         K, b"13", 101),
        ("no token", "/ws", {"Authorization": None}, K, b"13", 401),
        ("the token as a query value", f"/ws?token={p.token}", {"Authorization": None}, K, b"13", 101),
        ("a foreign page", "/ws", {"Origin": "http://evil.example"}, K, b"13", 403),
        ("a foreign page's MCP bridge", "/mcp", {"Origin": "http://evil.example"}, K, b"13", 403),
        ("a foreign page's agent", "/agent?uuid=00000000-0000-0000-0000-000000000000", {"Origin": "http://evil.example"}, K,
         b"13", 403),
        ("a foreign page with the token as a subprotocol", "/ws",
         {"Authorization": None, "Origin": "http://evil.example", "Sec-WebSocket-Protocol": f"quovanta, quovanta.token.{p.token}"},
         K, b"13", 403),
        ("a rebound name", "/ws", {"Host": f"rebind.example:{p.port}"}, K, b"13", 421),
        ("an agent for no page", "/agent?uuid=00000000-0000-0000-0000-000000000000", {}, K, b"13", 401),
    ]
    for name, path, headers, key, version, status in rows:
        ws = Ws(p, path, headers, key=key, version=version)
        check("ws handshake: " + name, ws.status == status, repr(ws.head[:160]))
        if name == "version 8":
            check("ws handshake: version 8 is told 13", ws.headers.get("sec-websocket-version") == "13", repr(ws.head[:300]))
        ws.close()
    ws = Ws(p, request=b"GET /ws HTTP/1.0\r\nHost: " + p.host.encode() + b"\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + K + b"\r\nAuthorization: Bearer " + p.token.encode() + b"\r\n\r\n")
    check("ws handshake: HTTP/1.0", ws.status == 400, repr(ws.head[:100]))
    ws.close()
    ws = Ws(p, request=b"POST /ws HTTP/1.1\r\nHost: " + p.host.encode() + b"\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + K + b"\r\nAuthorization: Bearer " + p.token.encode() +
            b"\r\nContent-Length: 0\r\n\r\n")
    check("ws handshake: POST", ws.status == 405, repr(ws.head[:100]))
    ws.close()


def ws_page(p):
    ws = Ws(p, "/ws")
    init = ws.message()
    return ws, json.loads(init[2])["uuid"]


def ws_frames(p):
    ping_request = b'{"id":"a","type":"ping"}'

    # Fragments with control frames between them, answered as one message.
    ws, _ = ws_page(p)
    ws.send(1, ping_request[:5], fin=False)
    ws.send(9, b"between")
    ws.send(0, ping_request[5:12], fin=False)
    ws.send(10, b"unasked")
    ws.send(0, b"", fin=False)
    ws.send(0, ping_request[12:], fin=True)
    seen = [ws.read(), ws.read()]
    check("ws: fragments with a ping between", seen[0] == (10, True, b"between") and seen[1][0] == 1 and
          json.loads(seen[1][2]).get("id") == "a", repr(seen))
    # A ping of 125 bytes comes back whole; a binary message on /ws is let be.
    ws.send(9, b"p" * 125)
    check("ws: a ping of 125 bytes", ws.read() == (10, True, b"p" * 125))
    ws.send(2, b"\x00\x01")
    ws.send(9, b"after")
    check("ws: a binary message is let be", ws.read() == (10, True, b"after"))
    # Valid UTF-8 split across fragments is one character.
    ws.send(1, b'{"id":"\xe2\x82', fin=False)
    ws.send(0, b'\xac","type":"ping"}')
    m = ws.message()
    check("ws: a character split across fragments", m[0] == 1 and json.loads(m[2]).get("id") == "\u20ac", repr(m))
    # The closing handshake: the code echoed, then the connection ends.
    ws.send(8, struct.pack("!H", 1000) + b"bye")
    f = ws.read()
    end = ws.read()
    check("ws: the closing handshake", f[0] == 8 and f[2][:2] == struct.pack("!H", 1000) and end[0] == "end" and
          end[1] != "timeout", repr((f, end)))
    ws.close()

    # Frames a client must not send, and what the server closes with.
    surrogate, overlong, beyond = b"\xed\xa0\x80", b"\xc0\x80", b"\xf4\x90\x80\x80"
    rows = [
        # name, frames, close codes accepted
        ("unmasked binary", [frame(2, b"x", mask=False)], {1002}),
        ("RSV1 without an extension", [frame(1, b"x", rsv=4)], {1002}),
        ("RSV3", [frame(2, b"x", rsv=1)], {1002}),
        ("opcode 3", [frame(3, b"x")], {1002}),
        ("opcode 11", [frame(11, b"")], {1002}),
        ("a continuation with nothing begun", [frame(0, b"x")], {1002}),
        ("a new message inside a fragmented one", [frame(1, b"a", fin=False), frame(1, b"b")], {1002}),
        ("a ping of 126 bytes", [frame(9, b"p" * 126)], {1002}),
        ("a fragmented close", [frame(8, struct.pack("!H", 1000), fin=False)], {1002}),
        ("a close of one byte", [frame(8, b"\x03")], {1002}),
        ("close code 1005", [frame(8, struct.pack("!H", 1005))], {1002}),
        ("close code 1006", [frame(8, struct.pack("!H", 1006))], {1002}),
        ("close code 999", [frame(8, struct.pack("!H", 999))], {1002}),
        ("close code 1016", [frame(8, struct.pack("!H", 1016))], {1002}),
        ("close code 2000", [frame(8, struct.pack("!H", 2000))], {1002}),
        ("a close reason that is no UTF-8", [frame(8, struct.pack("!H", 1000) + b"\xff")], {1002, 1007}),
        ("a surrogate", [frame(1, surrogate)], {1007}),
        ("an overlong NUL", [frame(1, overlong)], {1007}),
        ("beyond U+10FFFF", [frame(1, beyond)], {1007}),
        ("a bad byte in a first fragment", [frame(1, b"ok\xff", fin=False)], {1007}),
        ("a sequence cut off by the end", [frame(1, b"ab\xe2\x82")], {1007}),
        ("a sequence cut off by an empty last fragment", [frame(1, b"ab\xe2", fin=False), frame(0, b"\x82", fin=False),
                                                          frame(0, b"")], {1007}),
        ("a frame declaring 17 MiB", [frame(2, b"", length=17 << 20)[:14]], {1009}),
        ("fragments over 16 MiB together", [frame(2, b"", fin=False, length=9 << 20)[:14]], None),
        ("a length with its top bit set", [frame(2, b"", length=1 << 63)[:14]], {1002, 1009}),
    ]
    for name, frames, codes in rows:
        ws, _ = ws_page(p)
        if codes is None:
            # 9 MiB sent, then a second fragment declaring 9 MiB more.
            ws.s.sendall(frames[0] + b"\x00" * (9 << 20))
            ws.send(0, b"", fin=False, length=9 << 20)
            codes = {1009}
        else:
            ws.s.sendall(b"".join(frames))
        code, end = ws.close_code()
        check("ws violation: " + name, code in codes and end in ("eof", "reset"), f"{code} {end}")
        ws.close()

    # Close codes a client may send are echoed (5000 and up are named by no
    # registry; the WebSocket layer echoes them too).
    for code in [1000, 1001, 1003, 1007, 1011, 3000, 4999, 5000]:
        ws, _ = ws_page(p)
        ws.send(8, struct.pack("!H", code))
        got, end = ws.close_code()
        check(f"ws: close code {code} echoed", got == code and end in ("eof", "reset"), f"{got} {end}")
        ws.close()
    ws, _ = ws_page(p)
    ws.send(8, b"")
    got, end = ws.close_code()
    check("ws: an empty close", got in (1000, 1005) and end in ("eof", "reset"), f"{got} {end}")
    ws.close()

    # The MCP bridge's bound is 1 MiB.
    ws = Ws(p, "/mcp")
    ws.send(1, b"", length=(1 << 20) + 1)
    got, end = ws.close_code()
    check("ws: an MCP message over 1 MiB", got == 1009, f"{got} {end}")
    ws.close()

    # A page that vanishes in the middle of a message is cleaned up: a
    # client call for it finds no connection.
    for how in ("fin", "reset"):
        ws, uuid = ws_page(p)
        ws.send(1, b'{"id":"x","ty', fin=False)
        ws.s.sendall(frame(0, b"p" * 1000, fin=False)[:300])
        if how == "reset":
            ws.s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        ws.close()
        gone = False
        until = time.monotonic() + REPLY_WAIT
        while time.monotonic() < until:
            got, _, _ = p.post_json("/api/call", {"conn_id": uuid, "message": 1})
            if got == 404:
                gone = True
                break
            time.sleep(0.01)
        check(f"ws: a page gone mid-message ({how})", gone)
    # The server still serves pages.
    ws, uuid = ws_page(p)
    got, _, _ = p.post_json("/api/call", {"conn_id": uuid, "message": {"b": 1, "a": 2}})
    m = ws.message()
    check("ws: a client call after them", got == 200 and m[2] == b'{"id":null,"value":{"a":2,"b":1}}', repr(m))
    ws.close()


# ---- 4. Slow clients, on the server's clock ----

def advance(seconds):
    print(f"advance {seconds}", flush=True)
    answer = sys.stdin.readline().strip()
    return answer == "advanced"


def read_all(s):
    out = b""
    try:
        while True:
            b = s.recv(65536)
            if not b:
                return out, "eof"
            out += b
    except socket.timeout:
        return out, "timeout"
    except ConnectionResetError:
        return out, "reset"


def slow_clients(p):
    host = f"Host: {p.host}\r\n".encode()
    auth = f"Authorization: Bearer {p.token}\r\n".encode()
    head = (b"POST /api/ifs HTTP/1.1\r\n" + host + auth + b"Content-Type: application/json\r\n"
            b"Expect: 100-continue\r\nContent-Length: 18\r\nConnection: close\r\n\r\n")

    def body_phase():
        # The 100 Continue says the server reads the body now.
        s = socket.create_connection(("127.0.0.1", p.port))
        s.settimeout(REPLY_WAIT)
        s.sendall(head)
        interim = b""
        while b"\r\n\r\n" not in interim:
            b = s.recv(1)
            if not b:
                break
            interim += b
        s.sendall(b'{"kind":')
        return s, interim.startswith(b"HTTP/1.1 100")

    # A body finished within its minute is served.
    s, started = body_phase()
    moved = advance(59)
    s.sendall(b'"nothing"}')
    text, _ = read_all(s)
    s.close()
    check("slow: a body finished within its budget", started and moved and statuses(text) == [200], repr(text[:80]))
    # One that is not is cut, without an answer.
    s, started = body_phase()
    moved = advance(61)
    text, end = read_all(s)
    s.close()
    check("slow: a body past its budget", started and moved and text == b"" and end in ("eof", "reset"), f"{text[:80]!r} {end}")

    # A client that does not read its answer: the write is cut after its
    # budget. The answer (32 MiB) is more than the sockets hold.
    big = os.path.join(p.scratch, "big.bin")
    with open(big, "wb") as f:
        f.write(b"z" * (32 << 20))
    s = socket.create_connection(("127.0.0.1", p.port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.settimeout(REPLY_WAIT)
    body = json.dumps({"kind": "", "path": big}).encode()
    s.sendall(b"POST /api/ifs/bin HTTP/1.1\r\n" + host + auth + b"Content-Type: application/json\r\nContent-Length: " +
              str(len(body)).encode() + b"\r\n\r\n" + body)
    first = s.recv(16)
    moved = advance(61)
    rest, end = read_all(s)
    s.close()
    check("slow: a reader past the write budget", first.startswith(b"HTTP/1.1 200") and moved and
          len(first) + len(rest) < (32 << 20) and end in ("eof", "reset"), f"{len(rest)} {end}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--token", required=True)
    parser.add_argument("--origin", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--clock", action="store_true", help="the caller moves the server's clock on request")
    args = parser.parse_args()
    p = Peer(args)
    for part in (admission, http_framing, artifacts, local_paths, ws_handshake, ws_frames):
        part(p)
    if args.clock:
        slow_clients(p)
    print(f"{passed} passed, {failed} failed", flush=True)
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
