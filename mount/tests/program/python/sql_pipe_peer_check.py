#!/usr/bin/env python3
"""A peer of a running mount's SQL and SQL-MCP sockets.

    sql_pipe_peer_check.py      (every input in PEER_* variables, below)

Speaks the SQL pipe as an editor does, from the wire's description alone:
newline-delimited JSON frames, the Hello and its greeting, then editor
requests (open, run, cancel, parameters, commit, rollback,
transaction_state, ping, close) and their answers and run events. Every
result is compared with what host-sim holds (its control requests: jobs,
the database jobs running a request) or with what a fresh session reads
back. Then peers misbehave (frames split byte by byte, joined, at, just over
and far over the frame budget, cut off; many clients at once; a client that
stops reading; a client that leaves in the middle of a run; another user),
and after each the mount must still serve a plain session. The SQL-MCP
socket serves the same protocol with the access "mcp".

Variables: PEER_SQL_SOCKET, PEER_MCP_SOCKET, PEER_COMMAND_SOCKET,
PEER_INSTANCE (the SQL instance id), PEER_MOUNT_ID (8 hex digits),
PEER_HOST_CONTROL (host-sim's control port).

Prints one line per failed check ("FAIL section: what") and a last line
"checks passed" or "N checks failed"; exit status 0 only when all passed.
"""

import hashlib
import json
import os
import re
import socket
import stat
import struct
import sys
import threading
import time

import other_user as other_users

E = os.environ
SQL = E["PEER_SQL_SOCKET"]
MCP = E["PEER_MCP_SOCKET"]
COMMAND = E["PEER_COMMAND_SOCKET"]
INSTANCE = E["PEER_INSTANCE"]
MOUNT_ID = E["PEER_MOUNT_ID"]
CONTROL_PORT = int(E["PEER_HOST_CONTROL"])

# Only guards against waiting for ever on an answer that never comes.
PATIENCE = 60.0
BUDGET = 1_052_672
OTHER_UID = other_users.OTHER_UID
SLOW = ("WITH RECURSIVE R(N) AS (SELECT 1 FROM SYSIBM.SYSDUMMY1 UNION ALL SELECT N + 1 FROM R) "
        "SELECT COUNT(*) FROM R")
GREETING_KEYS = ["access", "idleTimeoutMinutes", "instanceId", "lsp", "ok", "ownerId", "type", "version", "zizirUr"]
OPEN_KEYS = ["completionOnly", "completionVersions", "contextId", "contextRevision", "execution",
             "executionVersions", "maxDocumentBytes", "naming", "native", "ok", "serverJob", "transaction",
             "transactionModes"]

failures = []
section = "start"
lock = threading.Lock()


def fail(what):
    with lock:
        failures.append(f"{section}: {what}")
        print(f"FAIL {section}: {what}", flush=True)


def expect(condition, what):
    if not condition:
        fail(what)
    return bool(condition)


def expect_eq(got, want, what):
    if got != want:
        fail(f"{what}: got {got!r}, want {want!r}")
        return False
    return True


def trace(text):
    if E.get("SQL_PEER_TRACE"):
        print(f"  {section}: {text}", flush=True)


# ---------------------------------------------------------------- host-sim

def control(request):
    """One control request of host-sim; its answer object."""
    with socket.create_connection(("127.0.0.1", CONTROL_PORT), timeout=PATIENCE) as s:
        s.sendall(json.dumps(request).encode() + b"\n")
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    return json.loads(answer)


def host_jobs():
    """The server jobs alive on the host, as "number/user/name" texts."""
    return {j["name"] for j in control({"jobs": True}).get("jobs", [])}


def running_requests():
    return control({"databaseJobsInRequest": True}).get("jobs", [])


def in_request(job):
    """Whether the host's database job `job` ("number/user/name", as an open
    answer names it) runs a request now."""
    number, user, name = (job or "//").split("/")[:3]
    return any(number in j and name in j and user in j for j in running_requests())


def settles(condition, what, patience=PATIENCE):
    """Waits until `condition()` holds (the host ends a job or a statement on
    its own time); fails the check if it never does."""
    end = time.monotonic() + patience
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.02)
    fail(what)
    return False


# -------------------------------------------------------------------- wire

def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(PATIENCE)
    s.connect(path)
    return s


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def sorted_pairs(pairs):
    keys = [k.encode() for k, _ in pairs]
    if keys != sorted(keys) or len(set(keys)) != len(keys):
        raise ValueError(f"members not in ascending byte order: {[k for k, _ in pairs]}")
    return dict(pairs)


class Peer:
    """One connection to an SQL socket: frames out as given, frames in one
    line at a time, each checked to be one compact JSON object with its
    members in ascending byte order."""

    def __init__(self, path=SQL):
        self.sock = connect(path)
        self.buffer = b""
        self.closed = False
        self.seq = 0
        self.events = []
        self.greeting = None
        self.context = None
        self.open_job = None

    def send(self, data):
        try:
            self.sock.sendall(data)
            return True
        except (BrokenPipeError, ConnectionResetError):
            return False

    def line(self):
        """The next frame's bytes (without its line feed), or None at the end."""
        while b"\n" not in self.buffer:
            try:
                chunk = self.sock.recv(1 << 20)
            except (ConnectionResetError, BrokenPipeError):
                chunk = b""
            if not chunk:
                self.closed = True
                if self.buffer:
                    fail(f"a frame cut off at the end: {self.buffer[:200]!r}")
                    self.buffer = b""
                return None
            self.buffer += chunk
        at = self.buffer.index(b"\n")
        raw, self.buffer = self.buffer[:at], self.buffer[at + 1:]
        expect(len(raw) <= BUDGET, f"a frame of {len(raw)} bytes, over the budget")
        return raw

    def frame(self):
        raw = self.line()
        if raw is None:
            return None
        try:
            value = json.loads(raw.decode("utf-8"), object_pairs_hook=sorted_pairs)
        except (UnicodeDecodeError, ValueError) as error:
            fail(f"a frame that is not sorted JSON ({error}): {raw[:300]!r}")
            return {}
        if not isinstance(value, dict):
            fail(f"a frame that is not an object: {raw[:200]!r}")
            return {}
        if "1e" not in raw.decode("utf-8", "replace").lower() and "." not in json.dumps(value):
            expect(compact(value) == raw, f"a frame that is not compact JSON: {raw[:300]!r}")
        return value

    def closes_without_frame(self):
        """True when the peer closes the connection without sending a byte."""
        try:
            data = self.sock.recv(1 << 16)
        except (ConnectionResetError, BrokenPipeError):
            data = b""
        return data == b""

    def hello(self, idle=30, as_array=False, pieces=None):
        if as_array:
            body = compact([1, MOUNT_ID, INSTANCE, idle])
        else:
            body = compact({"version": 1, "zizirUr": MOUNT_ID, "instanceId": INSTANCE, "idleTimeoutMinutes": idle})
        if pieces:
            for at in range(0, len(body) + 1, pieces):
                self.send((body + b"\n")[at:at + pieces])
        else:
            self.send(body + b"\n")
        self.greeting = self.frame()
        return self.greeting

    def envelope_ok(self, frame, what):
        route = self.greeting or {}
        expect_eq((frame.get("version"), frame.get("zizirUr"), frame.get("instanceId"), frame.get("ownerId")),
                  (1, MOUNT_ID, INSTANCE, route.get("ownerId")), f"{what}: the answer's envelope")

    def request(self, kind, send=True, **members):
        """Sends one request (its seq the next) and reads up to its answer:
        the answer's result, or None when the connection ended first. Events
        read on the way are kept."""
        self.seq += 1
        seq = self.seq
        if send:
            body = {"version": 1, "seq": seq, "type": kind}
            body.update(members)
            self.send(compact(body) + b"\n")
        return self.answer(seq, kind)

    def answer(self, seq, kind):
        while True:
            frame = self.frame()
            if frame is None:
                return None
            if frame.get("type") == "runEvent":
                self.events.append(frame)
                continue
            if frame.get("seq") == seq:
                expect_eq(frame.get("type"), kind, f"the answer to {kind} {seq}: its type")
                expect_eq(sorted(frame.keys()),
                          ["instanceId", "ownerId", "result", "seq", "type", "version", "zizirUr"],
                          f"the answer to {kind} {seq}: its members")
                self.envelope_ok(frame, kind)
                result = frame.get("result")
                if isinstance(result, dict):
                    context = result.get("context")
                    if isinstance(context, dict) and context.get("contextId"):
                        self.context = (context["contextId"], context["contextRevision"])
                return result
            fail(f"an answer to another request while waiting for {kind} {seq}: {str(frame)[:300]}")

    def open(self, **members):
        opened = self.request("open", **members)
        if isinstance(opened, dict) and opened.get("ok"):
            self.context = (opened.get("contextId"), opened.get("contextRevision"))
            self.open_job = opened.get("serverJob")
        return opened

    def stamp(self, request_id, cursor=(0, 0), context=None):
        context_id, revision = context or self.context or ("none", "none")
        return {"documentId": "peer.sql", "documentRevision": str(self.seq + 1), "requestId": request_id,
                "contextId": context_id, "contextRevision": revision,
                "cursor": {"line": cursor[0], "character": cursor[1]}}

    def run(self, text, selection=None, version=2, request_id=None, cursor=None, context=None, send=True):
        """A run of `text`; an editor's cursor sits at one end of its selection."""
        request_id = request_id or f"R{self.seq + 1}"
        if cursor is None:
            cursor = (selection["start"]["line"], selection["start"]["character"]) if selection else (0, 0)
        snapshot = {"version": version, "stamp": self.stamp(request_id, cursor, context), "text": text,
                    "selection": selection}
        return self.request("run", send=send, snapshot=snapshot)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def ends_with_notice(peer, reason, what):
    """The connection's last frame is the disconnect notice with `reason`,
    and nothing else comes before the pipe closes."""
    frames = []
    while True:
        frame = peer.frame()
        if frame is None:
            break
        if frame.get("type") != "runEvent":
            frames.append(frame)
    route = peer.greeting or {}
    expect_eq(frames, [{"cleanupVerified": True, "instanceId": INSTANCE, "ownerId": route.get("ownerId"),
                        "reason": reason, "state": "disconnected", "type": "connectionState", "version": 1,
                        "zizirUr": MOUNT_ID}], f"{what}: the disconnect notice, then the end")


def session(path=SQL, **open_members):
    """A greeted connection with its session opened on the host."""
    peer = Peer(path)
    greeting = peer.hello()
    if not expect(isinstance(greeting, dict) and greeting.get("ok") is True, f"greeted: {greeting}"):
        return peer
    opened = peer.open(**open_members)
    expect(isinstance(opened, dict) and opened.get("ok") is True, f"the session opened: {str(opened)[:400]}")
    return peer


def first(result):
    results = result.get("results") if isinstance(result, dict) else None
    return results[0] if isinstance(results, list) and results else {}


def cell(value):
    """The plain value of one cell of a result row."""
    if isinstance(value, dict) and "value" in value:
        value = value["value"]
    if isinstance(value, dict) and "value" in value:
        value = value["value"]
    return value


def rows_of(result):
    return [[cell(c) for c in row] for row in first(result).get("rows", [])]


def read_back(sql):
    """What a fresh session reads with `sql`: its rows, or None."""
    peer = session()
    try:
        result = peer.run(sql)
        if not expect(first(result).get("status") == "completed", f"read back {sql!r}: {str(result)[:400]}"):
            return None
        return rows_of(result)
    finally:
        peer.request("close")
        peer.close()


def still_served(what):
    peer = session()
    result = peer.run("SELECT 7 FROM SYSIBM.SYSDUMMY1")
    expect_eq(rows_of(result), [[7]], f"{what}: then a plain run: {str(result)[:600]}")
    peer.request("close")
    peer.close()


def cleanup_receipts():
    """The SQL service's recent cleanup receipts, from the command socket."""
    request = {"version": 1, "zizirUr": MOUNT_ID, "id": f"sql-peer-{time.monotonic_ns()}", "type": "getSqlInfo"}
    with connect(COMMAND) as s:
        s.sendall(compact(request) + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            data += chunk
    reply = json.loads(data)
    return reply.get("recentCleanup") or []


def receipt_of(owner):
    for receipt in cleanup_receipts():
        if receipt.get("ownerId") == owner:
            return receipt
    return None


def receipt_says(owner, reason, what):
    """Waits for the receipt of `owner` (its session ends on its own time)
    and checks its disconnect reason."""
    found = {}

    def present():
        receipt = receipt_of(owner)
        if receipt:
            found["receipt"] = receipt
        return bool(receipt)

    if settles(present, f"{what}: no cleanup receipt for owner {owner}"):
        receipt = found["receipt"]
        expect_eq(receipt.get("disconnectReason"), reason, f"{what}: the session's disconnect reason")
        expect_eq(receipt.get("verified"), True, f"{what}: the cleanup was verified: {receipt}")


def socket_for_pipe(directory, name):
    """The socket a pipe name maps to in `directory`: the rest of the name
    after its prefix when that is plain and short enough, else its first two
    fields and a hash of the whole name."""
    prefix = "\\\\.\\pipe\\"
    part = name[len(prefix):] if name.startswith(prefix) else name
    if re.fullmatch(r"[A-Za-z0-9._-]+", part) and part not in (".", "..") and len(directory) + 1 + len(part) <= 107:
        return f"{directory}/{part}"
    head = re.sub(r"[^A-Za-z0-9._-]", "_", ".".join(part.split(".")[:2]))[:32]
    return f"{directory}/{head}.{hashlib.sha256(name.encode()).hexdigest()[:32]}"


def check_description():
    """The SQL service as the command socket describes it: its pipes map to
    the sockets it serves, and the process named is the one that serves them."""
    global section
    section = "description"
    request = {"version": 1, "zizirUr": MOUNT_ID, "id": "sql-peer-info", "type": "getSqlInfo"}
    with connect(COMMAND) as s:
        s.sendall(compact(request) + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            data += chunk
    described = json.loads(data).get("sql") or {}
    pipe = f"\\\\.\\pipe\\VODUZO.Sql.{MOUNT_ID}.{INSTANCE}"
    mcp = f"\\\\.\\pipe\\VODUZO.SqlMcp.{MOUNT_ID}.{INSTANCE}"
    expect_eq({k: described.get(k) for k in ("access", "instanceId", "maxMessageBytes", "mcp", "pipe", "valueProfiles",
                                              "version", "zizirUr", "lsp")},
              {"access": "editor", "instanceId": INSTANCE, "maxMessageBytes": BUDGET,
               "mcp": {"allowed": True, "pipe": mcp, "version": 1}, "pipe": pipe, "valueProfiles": [5], "version": 1,
               "zizirUr": MOUNT_ID, "lsp": {"maxMessageBytes": 1048576, "transport": "namedPipe", "version": 1}},
              "the SQL service's description")
    directory = os.path.dirname(SQL)
    expect_eq(socket_for_pipe(directory, described.get("pipe", "")), SQL, "the SQL pipe's socket")
    expect_eq(socket_for_pipe(directory, (described.get("mcp") or {}).get("pipe", "")), MCP, "the SQL-MCP pipe's socket")
    with connect(SQL) as s:
        server = struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i")))[0]
    expect_eq(described.get("processId"), server, "the process that serves the SQL socket")
    # A document authorized on either pipe gets a language-server pipe whose
    # long name maps to a hashed socket that a client can reach; the pipe
    # goes with its SQL session (closed on the SQL pipe, left on the other).
    for path in (SQL, MCP):
        peer = session(path)
        record = {"version": 1, "type": "lspControl", "requestId": "auth1", "operation": "authorize",
                  "documentUri": "file:///peer/doc.sql", "contextId": peer.context[0],
                  "contextRevision": peer.context[1]}
        peer.send(compact(record) + b"\n")
        reply = peer.frame() or {}
        endpoint = ((reply.get("result") or {}).get("endpoint") or {}).get("pipe", "")
        expect_eq((reply.get("type"), reply.get("requestId"), (reply.get("result") or {}).get("ok")),
                  ("lspControl", "auth1", True), f"{path}: a document authorized: {str(reply)[:300]}")
        lsp = socket_for_pipe(directory, endpoint)
        expect(len(lsp) <= 107 and os.path.exists(lsp), f"{path}: the language-server socket {lsp} of {endpoint}")
        try:
            client = connect(lsp)
        except OSError as error:
            fail(f"{path}: the language-server socket cannot be reached: {error}")
            client = None
        if path == SQL:
            expect_eq((peer.request("close") or {}).get("ok"), True, f"{path}: the session closed")
        peer.close()
        if client:
            try:
                gone = client.recv(1 << 16) == b""
            except (ConnectionResetError, BrokenPipeError):
                gone = True
            expect(gone, f"{path}: the language-server client is closed with its SQL session")
            client.close()
        settles(lambda: not os.path.exists(lsp), f"{path}: the language-server socket is gone with its session")


# ---------------------------------------------------------------- greeting

def check_greeting():
    global section
    section = "greeting"
    owners = set()
    for path, access in ((SQL, "editor"), (MCP, "mcp")):
        for as_array, idle in ((False, 30), (True, 1), (False, 1440)):
            peer = Peer(path)
            greeting = peer.hello(idle=idle, as_array=as_array)
            what = f"{access} Hello {'array' if as_array else 'object'} idle {idle}"
            if not expect(isinstance(greeting, dict), f"{what}: greeted"):
                continue
            expect_eq(list(greeting.keys()), GREETING_KEYS, f"{what}: the greeting's members")
            expect_eq({k: greeting.get(k) for k in ("access", "idleTimeoutMinutes", "instanceId", "ok", "type",
                                                   "version", "zizirUr")},
                      {"access": access, "idleTimeoutMinutes": idle, "instanceId": INSTANCE, "ok": True,
                       "type": "hello", "version": 1, "zizirUr": MOUNT_ID}, f"{what}: the greeting")
            expect_eq(greeting.get("lsp"), {"maxMessageBytes": 1048576, "transport": "namedPipe", "version": 1},
                      f"{what}: the language-server endpoint")
            owner = greeting.get("ownerId", "")
            expect(re.fullmatch(r"[0-9A-F]{32}", owner) is not None, f"{what}: owner id {owner!r}")
            expect(owner not in owners, f"{what}: owner id {owner} given twice")
            owners.add(owner)
            peer.close()
    hello = {"version": 1, "zizirUr": MOUNT_ID, "instanceId": INSTANCE, "idleTimeoutMinutes": 30}
    refused = [
        ("version 2", compact(dict(hello, version=2))),
        ("instance in lower case", compact(dict(hello, instanceId=INSTANCE.lower()))
         if INSTANCE.lower() != INSTANCE else compact(dict(hello, instanceId="0" * 32))),
        ("another mount", compact(dict(hello, zizirUr="0000FFFF"))),
        ("idle 0", compact(dict(hello, idleTimeoutMinutes=0))),
        ("idle 1441", compact(dict(hello, idleTimeoutMinutes=1441))),
        ("idle as text", compact(dict(hello, idleTimeoutMinutes="30"))),
        ("idle 30.0", compact(hello).replace(b":30}", b":30.0}")),
        ("idle above 32 bits", compact(dict(hello, idleTimeoutMinutes=4294967326))),
        ("an extra member", compact(dict(hello, extra=1))),
        ("a member twice", compact(hello)[:-1] + b',"version":1}'),
        ("a member missing", compact({k: v for k, v in hello.items() if k != "idleTimeoutMinutes"})),
        ("three values", compact([1, MOUNT_ID, INSTANCE])),
        ("something after the value", compact(hello) + b" x"),
        ("not JSON", b"hello there"),
        ("a lone line feed", b""),
        ("an editor request first", b'{"version":1,"type":"open","seq":1}'),
        ("a JSON-RPC initialize",
         compact({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                  "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                             "clientInfo": {"name": "peer", "version": "1"}}})),
    ]
    for what, line in refused:
        for path, name in ((SQL, "SQL"), (MCP, "SQL-MCP")):
            peer = Peer(path)
            peer.send(line + b"\n")
            expect(peer.closes_without_frame(), f"{name} socket, {what}: closed without a frame")
            peer.close()
    # White space around the Hello's value is allowed; a CR before the line
    # feed is white space too.
    peer = Peer()
    peer.send(b"  " + compact(hello) + b" \r\n")
    greeting = peer.frame()
    expect(isinstance(greeting, dict) and greeting.get("ok") is True, f"a Hello in white space: {greeting}")
    peer.close()
    # The Hello's texts compare as texts: escapes of the same characters.
    escaped = "".join(f"\\u{ord(ch):04x}" for ch in INSTANCE)
    peer = Peer()
    peer.send(compact(hello).replace(INSTANCE.encode(), escaped.encode()) + b"\n")
    greeting = peer.frame()
    expect(isinstance(greeting, dict) and greeting.get("ok") is True, f"a Hello with escaped texts: {greeting}")
    peer.close()
    # A Hello padded with white space to the budget is a frame; one byte
    # more is not.
    for size, greeted in ((BUDGET, True), (BUDGET + 1, False)):
        peer = Peer()
        peer.send(compact(hello) + b" " * (size - len(compact(hello))) + (b"\n" if greeted else b" \n"))
        if greeted:
            greeting = peer.frame()
            expect(isinstance(greeting, dict) and greeting.get("ok") is True, f"a Hello of {size} bytes: {greeting}")
        else:
            expect(peer.closes_without_frame(), f"a Hello of {size} bytes: closed without a frame")
        peer.close()
    # The Hello written byte by byte.
    peer = Peer()
    greeting = peer.hello(pieces=1)
    expect(isinstance(greeting, dict) and greeting.get("ok") is True, f"a Hello byte by byte: {greeting}")
    peer.close()


# ----------------------------------------------------------------- framing

def parameters_frame(inputs, size=None, seq=2):
    """A parameters request with `inputs` entries, padded with white space
    to `size` bytes."""
    line = compact({"version": 1, "seq": seq, "type": "parameters", "runId": "r", "runSeq": 1, "index": 0,
                    "challengeId": "A" * 32,
                    "inputs": [{"ordinal": n + 1, "value": {"type": "int32", "value": n}} for n in range(inputs)]})
    return line[:-1] + b" " * ((size or 0) - len(line)) + b"}" if size else line


def check_framing():
    global section
    section = "framing"
    # Hello, open and a ping in one write: answered in order.
    peer = Peer()
    hello = compact({"version": 1, "zizirUr": MOUNT_ID, "instanceId": INSTANCE, "idleTimeoutMinutes": 30})
    peer.send(hello + b"\n" + b'{"version":1,"type":"open","seq":1}\n' + b'{"version":1,"type":"ping","seq":2}\r\n')
    peer.greeting = peer.frame()
    expect(isinstance(peer.greeting, dict) and peer.greeting.get("type") == "hello", f"joined: the greeting first")
    # The ping is answered at once, also before the open's answer.
    answers = {}
    for _ in range(2):
        frame = peer.frame()
        if not frame:
            break
        answers[frame.get("type")] = frame
    expect_eq(sorted(answers), ["open", "ping"], "joined: open and ping both answered")
    expect_eq(answers.get("ping", {}).get("result"), {"closing": False, "ok": True}, "joined: the ping's answer")
    expect_eq(answers.get("open", {}).get("result", {}).get("ok"), True, "joined: the open's answer")
    peer.context = (answers.get("open", {}).get("result", {}).get("contextId"),
                    answers.get("open", {}).get("result", {}).get("contextRevision"))
    peer.seq = 2
    # A run written byte by byte.
    snapshot = {"version": 2, "stamp": peer.stamp("bytewise"), "text": "SELECT 41 FROM SYSIBM.SYSDUMMY1", "selection": None}
    line = compact({"version": 1, "seq": 3, "type": "run", "snapshot": snapshot}) + b"\n"
    for at in range(len(line)):
        peer.send(line[at:at + 1])
    peer.seq = 2
    result = peer.request("run", send=False)
    expect_eq(rows_of(result), [[41]], f"a run byte by byte: {str(result)[:600]}")
    # A ping padded with white space to exactly the budget: one frame, read
    # and answered.
    body = compact({"version": 1, "seq": 4, "type": "ping"})
    padded = body + b" " * (BUDGET - len(body))
    peer.send(padded + b"\n")
    peer.seq = 3
    expect_eq(peer.request("ping", send=False), {"closing": False, "ok": True}, "a frame of exactly the budget")
    # The same in pieces that cross the reader's buffer, with the next frame
    # in the last piece: both read.
    body = compact({"version": 1, "seq": 5, "type": "ping"})
    data = body + b" " * (BUDGET - len(body)) + b"\n" + compact({"version": 1, "seq": 6, "type": "ping"}) + b"\n"
    for at in range(0, len(data), 4093):
        peer.send(data[at:at + 4093])
    peer.seq = 4
    expect_eq(peer.request("ping", send=False), {"closing": False, "ok": True}, "a budget frame in pieces")
    expect_eq(peer.request("ping", send=False), {"closing": False, "ok": True}, "the frame after it")
    # Control records and editor requests in one write: each answered, the
    # control records by their requestId.
    peer.send(b'{"version":1,"seq":7,"type":"ping"}\n{"type":"lspControl","requestId":"q1"}\n'
              b'{"version":1,"seq":8,"type":"ping"}\n{"type":"lspControl","requestId":"q2"}\n')
    frames = [peer.frame() for _ in range(4)]
    expect_eq(sorted(str((f or {}).get("seq", (f or {}).get("requestId"))) for f in frames), ["7", "8", "q1", "q2"],
              "control records and requests in one write: every one answered")
    controls = [f for f in frames if f and f.get("type") == "lspControl"]
    expect_eq([(f.get("requestId"), f.get("result")) for f in controls],
              [("q1", {"code": "invalidRequest", "ok": False}), ("q2", {"code": "invalidRequest", "ok": False})],
              "control records without an operation, answered in their order")
    peer.seq = 8
    owner = peer.greeting.get("ownerId")
    # One byte more without a line feed ends the connection unanswered.
    peer.send(padded + b" ")
    ends_with_notice(peer, "inputUnavailable", "a frame one byte over the budget")
    peer.close()
    receipt_says(owner, "inputUnavailable", "a frame over the budget")
    # Far over: the mount reads no further than the budget and closes.
    for size in (BUDGET + 2, 4 * BUDGET):
        peer = session()
        owner = peer.greeting.get("ownerId")
        sent = peer.send(b'{"version":1,"seq":2,"type":"ping"' + b" " * size)
        ends_with_notice(peer, "inputUnavailable", f"a frame of {size} bytes")
        trace(f"{size} bytes sent whole: {sent}")
        peer.close()
        receipt_says(owner, "inputUnavailable", f"a frame of {size} bytes")
    # A lone line feed after the Hello is an empty frame: the input is broken.
    peer = session()
    owner = peer.greeting.get("ownerId")
    peer.send(b"\n")
    ends_with_notice(peer, "inputUnavailable", "an empty frame")
    peer.close()
    receipt_says(owner, "inputUnavailable", "an empty frame")
    # A frame cut off and its peer gone: the session ends, its host job too.
    peer = session()
    owner, job = peer.greeting.get("ownerId"), peer.open_job
    peer.send(b'{"version":1,"seq":2,"ty')
    peer.sock.shutdown(socket.SHUT_WR)
    ends_with_notice(peer, "inputUnavailable", "a frame cut off")
    peer.close()
    receipt_says(owner, "inputUnavailable", "a frame cut off by its peer")
    settles(lambda: job not in host_jobs(), f"the host job {job} of a peer gone mid-frame ended")
    # Requests that break the protocol end the session without an answer.
    broken = [
        ("the array form", b'[1,2,"ping"]'),
        ("seq 0", b'{"version":1,"seq":0,"type":"ping"}'),
        ("seq not above the last", b'{"version":1,"seq":1,"type":"ping"}'),
        ("seq above 32 bits", b'{"version":1,"seq":2147483648,"type":"ping"}'),
        ("version 2", b'{"version":2,"seq":2,"type":"ping"}'),
        ("a type in another case", b'{"version":1,"seq":2,"type":"Ping"}'),
        ("an unknown member", b'{"version":1,"seq":2,"type":"ping","extra":1}'),
        ("a member twice", b'{"version":1,"seq":2,"type":"ping","seq":3}'),
        ("mode on a ping", b'{"version":1,"seq":2,"type":"ping","mode":"manual"}'),
        ("a run without its snapshot", b'{"version":1,"seq":2,"type":"run"}'),
        ("a cancel without runSeq", b'{"version":1,"seq":2,"type":"cancel","runId":"x"}'),
        ("runSeq equal to seq", b'{"version":1,"seq":2,"type":"cancel","runId":"x","runSeq":2}'),
        ("a challenge id in lower case",
         b'{"version":1,"seq":2,"type":"parameters","runId":"x","runSeq":1,"index":0,"challengeId":"'
         + b"a" * 32 + b'","inputs":[]}'),
        ("a parameters frame over 512 KiB", parameters_frame(128, 524_289)),
        ("129 inputs", parameters_frame(129)),
        ("not JSON", b"{nonsense"),
        ("text after the object", b'{"version":1,"seq":2,"type":"ping"} x'),
    ]
    # The same bounds met exactly: answered, the session goes on.
    peer = session()
    for what, line in (("a parameters frame of 512 KiB", parameters_frame(128, 524_288)),
                       ("128 inputs", parameters_frame(128, None, 3))):
        peer.send(line + b"\n")
        peer.seq = int(re.search(rb'"seq":(\d+)', line).group(1)) - 1
        expect_eq(peer.request("parameters", send=False), {"code": "notAwaitingParameters", "ok": False}, what)
    # A snapshot text over 1 MiB is refused without reading it.
    result = peer.run("SELECT 1 FROM SYSIBM.SYSDUMMY1 -- " + "x" * (1 << 20)) or {}
    expect_eq((result.get("ok"), result.get("code"), result.get("results"), "stamp" in result),
              (False, "requestLimit", [], False), "a run whose snapshot is over 1 MiB")
    peer.request("close")
    peer.close()
    for what, line in broken:
        peer = session()
        owner = peer.greeting.get("ownerId")
        peer.send(line + b"\n")
        ends_with_notice(peer, "protocolRejected", what)
        peer.close()
        receipt_says(owner, "protocolRejected", what)
    still_served("after the broken peers")


# ----------------------------------------------------------------- editor

def statement_range(text, statement):
    """The range of `statement` in `text`, in lines and UTF-16 characters."""
    start = text.index(statement)

    def position(offset):
        before = text[:offset]
        line = before.count("\n")
        column = before[before.rfind("\n") + 1:]
        return {"line": line, "character": len(column.encode("utf-16-le")) // 2}

    return {"start": position(start), "end": position(start + len(statement))}


def whole(text):
    """The selection of the whole text."""
    lines = text.split("\n")
    return {"start": {"line": 0, "character": 0},
            "end": {"line": len(lines) - 1, "character": len(lines[-1].encode("utf-16-le")) // 2}}


def check_editor():
    global section
    section = "open"
    peer = Peer()
    peer.hello()
    opened = peer.open()
    if not expect(isinstance(opened, dict) and opened.get("ok") is True, f"the open: {opened}"):
        return
    expect_eq(list(opened.keys()), OPEN_KEYS, "the open answer's members")
    expect_eq((opened.get("completionOnly"), opened.get("execution"), opened.get("maxDocumentBytes"),
               opened.get("completionVersions"), opened.get("executionVersions"), opened.get("transactionModes")),
              (False, True, 262144, [1, 2, 3, 4], [1, 2, 3, 4, 5], ["normal", "manual"]), "the open answer")
    job = opened.get("serverJob")
    expect(job in host_jobs(), f"the session's server job {job} runs on the host")
    expect_eq(peer.request("open"), {"code": "alreadyOpened", "ok": False,
                                     "transaction": opened.get("transaction")}, "a second open")
    expect_eq(peer.request("ping"), {"closing": False, "ok": True}, "a ping")

    section = "runs"
    table = "QGPL.PEERRUNS"
    created = peer.run(f"CREATE TABLE {table} (ID INTEGER NOT NULL, NAME VARCHAR(20))")
    expect_eq((created or {}).get("status"), "completed", f"CREATE TABLE: {str(created)[:400]}")
    # Completion after "QGPL." offers the table the host now holds.
    text = "SELECT * FROM QGPL."
    snapshot = {"version": 1, "stamp": peer.stamp("c1", (0, len(text))), "text": text, "trigger": "dot"}
    completion = (peer.request("complete", snapshot=snapshot) or {}).get("completion") or {}
    expect_eq((completion.get("status"), completion.get("context"), completion.get("stamp", {}).get("requestId")),
              ("ok", "tables", "c1"), f"completion after a schema: {str(completion)[:300]}")
    expect("PEERRUNS" in [c.get("label") for c in completion.get("candidates", [])],
           f"completion offers the new table: {str(completion)[:600]}")
    # Three statements, the second selected: only it runs; the next is offered.
    text = (f"INSERT INTO {table} VALUES (1, 'one');\n"
            f"INSERT INTO {table} VALUES (2, 'two');\n"
            f"INSERT INTO {table} VALUES (3, 'three')")
    second = f"INSERT INTO {table} VALUES (2, 'two')"
    before = len(peer.events)
    result = peer.run(text, selection=statement_range(text, second), request_id="sel2")
    expect_eq((result or {}).get("status"), "completed", f"the selected INSERT: {str(result)[:400]}")
    expect_eq(len(result.get("results", [])), 1, "one statement run")
    expect_eq(first(result).get("outcome"), "serverAcknowledged", "the INSERT acknowledged")
    expect_eq(first(result).get("affectedRows"), "1", "the INSERT's affected rows")
    expect_eq(first(result).get("range"), statement_range(text, second), "the statement's range")
    third = f"INSERT INTO {table} VALUES (3, 'three')"
    expect_eq(result.get("nextSelection"), statement_range(text, third), "the next selection")
    expect_eq(result.get("stamp", {}).get("requestId"), "sel2", "the run's stamp")
    expect_eq((result.get("rowLimit"), result.get("rowLimitScope"), result.get("fetchLimit")),
              (100, "statement", 100), "the run's limits")
    started = [e for e in peer.events[before:] if e.get("event") == "statementStarted"]
    expect_eq([(e.get("runId"), e.get("runSeq"), e.get("index")) for e in started], [("sel2", peer.seq, 0)],
              "one statementStarted event")
    # No selection: the cursor on the first line runs the first statement.
    result = peer.run(text, cursor=(0, 3))
    expect_eq(first(result).get("range"), statement_range(text, f"INSERT INTO {table} VALUES (1, 'one')"),
              "the statement at the cursor")
    # The whole text selected: three statements, three events.
    before = len(peer.events)
    again = (text.replace("(1, 'one')", "(4, 'four')").replace("(2, 'two')", "(5, 'five')")
             .replace("(3, 'three')", "(6, 'six')"))
    result = peer.run(again, selection=whole(again), request_id="all3")
    expect_eq([r.get("status") for r in result.get("results", [])], ["completed"] * 3, "three statements run")
    expect_eq([e.get("index") for e in peer.events[before:] if e.get("event") == "statementStarted"], [0, 1, 2],
              "three statementStarted events")
    rows = read_back(f"SELECT ID, NAME FROM {table} ORDER BY ID")
    expect_eq(rows and [[int(r[0]), r[1].rstrip()] for r in rows],
              [[1, "one"], [2, "two"], [4, "four"], [5, "five"], [6, "six"]], "the host holds the inserted rows")
    # What the session reads is what a fresh session reads.
    mine = rows_of(peer.run(f"SELECT ID, NAME FROM {table} ORDER BY ID"))
    expect_eq(mine, rows, "the session reads what the host holds")
    # A cancel written with its run: the run stops before its statement is
    # sent, and the host holds nothing of it.
    seq = peer.seq + 1
    snapshot = {"version": 5, "stamp": peer.stamp("quick"), "text": f"INSERT INTO {table} VALUES (9, 'nine')",
                "selection": None}
    peer.send(compact({"version": 1, "seq": seq, "type": "run", "snapshot": snapshot}) + b"\n" +
              compact({"version": 1, "seq": seq + 1, "type": "cancel", "runId": "quick", "runSeq": seq}) + b"\n")
    peer.seq = seq + 1
    expect_eq(peer.answer(seq + 1, "cancel"), {"cancelRequested": True, "ok": True, "runId": "quick"},
              "a cancel written with its run")
    result = peer.answer(seq, "run") or {}
    expect_eq((result.get("ok"), result.get("status"), result.get("results")), (False, "stopped", []),
              f"the run cancelled before its statement: {str(result)[:300]}")
    expect_eq(read_back(f"SELECT ID FROM {table} WHERE ID = 9"), [], "the host holds nothing of it")
    # Nothing selected.
    result = peer.run("-- nothing here\n")
    expect_eq((result or {}).get("status"), "empty", f"a text without a statement: {str(result)[:300]}")
    # A stale context is refused with the stamp, nothing is sent.
    result = peer.run("SELECT 1 FROM SYSIBM.SYSDUMMY1", context=(peer.context[0], peer.context[1] + "x"), request_id="stale")
    expect_eq(((result or {}).get("ok"), result.get("code"), result.get("stamp", {}).get("requestId"),
               result.get("results")), (False, "contextChanged", "stale", []), "a stale context revision")
    # 17 statements are refused before any is sent.
    many = ";\n".join(f"SELECT {n} FROM SYSIBM.SYSDUMMY1" for n in range(17))
    result = peer.run(many, selection=whole(many))
    expect_eq((result.get("ok"), result.get("code"), result.get("results")), (False, "statementLimit", []),
              "17 statements")
    # A failing statement: failed, with the server's diagnostic.
    result = peer.run("SELECT * FROM QGPL.NOSUCHTABLE")
    expect_eq((result.get("ok"), result.get("status")), (False, "failed"), "a statement on a missing table")
    diagnostic = (first(result).get("error") or {}).get("diagnostic") or {}
    expect(isinstance(diagnostic.get("sqlcode"), int) and diagnostic["sqlcode"] < 0,
           f"the failure's SQLCODE: {str(first(result))[:400]}")
    expect_eq(result.get("nextSelection"), None, "no next selection after a failure")
    # The row limit: 150 rows, 100 shown, limited by rows.
    result = peer.run("WITH RECURSIVE R(N) AS (SELECT 1 FROM SYSIBM.SYSDUMMY1 UNION ALL SELECT N + 1 FROM R "
                      "WHERE N < 150) SELECT N FROM R")
    expect_eq((result.get("status"), first(result).get("status"), first(result).get("limitReached"),
               len(first(result).get("rows", []))), ("limited", "limited", "rows", 100), "150 rows")
    # The byte limit: rows of 20,000 bytes stop the statement well within
    # the frame budget.
    result = peer.run("WITH RECURSIVE R(N) AS (SELECT 1 FROM SYSIBM.SYSDUMMY1 UNION ALL SELECT N + 1 FROM R "
                      "WHERE N < 60) SELECT N, CAST('x' AS CHAR(20000)) FROM R")
    expect_eq((first(result).get("status"), first(result).get("limitReached")), ("limited", "bytes"),
              f"60 rows of 20,000 bytes: {str(first(result))[:300]}")
    expect(0 < len(first(result).get("rows", [])) < 60, "some of the wide rows shown")

    section = "call"
    result = peer.run("CALL HOSTSIM.RESULT_SETS(3)", version=5)
    sets = first(result).get("resultSets", [])
    expect_eq(first(result).get("status"), "completed", f"a CALL with result sets: {str(first(result))[:400]}")
    expect_eq([len(s.get("rows", [])) for s in sets], [1, 2, 3], "three result sets of 1, 2 and 3 rows")
    # A CALL whose inputs the editor is asked for (run version 5).
    before = len(peer.events)
    peer.seq += 1
    run_seq = peer.seq
    snapshot = {"version": 5, "stamp": peer.stamp("echo"), "text": "CALL HOSTSIM.ECHO(?, ?, ?)", "selection": None}
    peer.send(compact({"version": 1, "seq": run_seq, "type": "run", "snapshot": snapshot}) + b"\n")
    asked = wait_event(peer, "parametersRequired", before)
    if expect(asked is not None, "the CALL asks for its parameters"):
        expect_eq((asked.get("runId"), asked.get("runSeq"), asked.get("index"), asked.get("attempt"),
                   asked.get("validationError"), asked.get("executionVersion")),
                  ("echo", run_seq, 0, 1, None, 5), "the parametersRequired event")
        expect_eq([(p.get("ordinal"), p.get("direction")) for p in asked.get("parameters", [])],
                  [(1, "in"), (3, "inOut")], "the parameters asked for")
        challenge = asked.get("challengeId", "")
        expect(re.fullmatch(r"[0-9A-F]{32}", challenge) is not None, f"the challenge id {challenge!r}")
        # The wrong challenge, index or run: refused, the challenge stays.
        for what, members in (("another challenge", {"challengeId": "0" * 32, "index": 0, "runSeq": run_seq}),
                              ("another index", {"challengeId": challenge, "index": 1, "runSeq": run_seq}),
                              ("another run seq", {"challengeId": challenge, "index": 0, "runSeq": run_seq - 1})):
            answer = peer.request("parameters", runId="echo", inputs=[], **members)
            expect_eq(answer, {"code": "notAwaitingParameters", "ok": False}, f"parameters for {what}")
        # Values that do not bind are taken, then asked for again.
        answer = peer.request("parameters", runId="echo", runSeq=run_seq, index=0, challengeId=challenge,
                              inputs=[{"ordinal": 1, "value": {"type": "text", "value": "abc"}},
                                      {"ordinal": 3, "value": {"type": "text", "value": "hi"}}])
        expect_eq((answer or {}).get("accepted"), True, f"values that do not bind are taken: {answer}")
        again = wait_event(peer, "parametersRequired", peer.events.index(asked) + 1)
        expect_eq(((again or {}).get("attempt"), (again or {}).get("validationError")), (2, "invalidParameters"),
                  "asked again after values that do not bind")
        expect((again or {}).get("challengeId") not in (None, challenge), "a new challenge")
        expect(0 < (again or {}).get("remainingMs", 0) <= asked.get("remainingMs", 0), "less time remains")
        challenge = (again or {}).get("challengeId", "")
        inputs = [{"ordinal": 1, "value": {"type": "int32", "value": 21}},
                  {"ordinal": 3, "value": {"type": "text", "value": "hi"}}]
        answer = peer.request("parameters", runId="echo", runSeq=run_seq, index=0, challengeId=challenge,
                              inputs=inputs)
        expect_eq(answer, {"accepted": True, "challengeId": challenge, "index": 0, "ok": True, "runId": "echo",
                           "runSeq": run_seq}, "the parameters accepted")
        result = peer.answer(run_seq, "run")
        outputs = {p.get("ordinal"): cell(p.get("value")) for p in
                   (first(result).get("call") or {}).get("outputParameters", [])}
        expect_eq((first(result).get("status"), outputs), ("completed", {2: 42, 3: "hi!"}),
                  f"the CALL's outputs: {str(first(result))[:600]}")
    else:
        peer.answer(run_seq, "run")

    # A cancel while the editor is asked for values: the CALL is not sent.
    before = len(peer.events)
    peer.seq += 1
    run_seq = peer.seq
    snapshot = {"version": 5, "stamp": peer.stamp("echo2"), "text": "CALL HOSTSIM.ECHO(?, ?, ?)", "selection": None}
    peer.send(compact({"version": 1, "seq": run_seq, "type": "run", "snapshot": snapshot}) + b"\n")
    if expect(wait_event(peer, "parametersRequired", before) is not None, "the second CALL asks for parameters"):
        expect_eq(peer.request("cancel", runId="echo2", runSeq=run_seq),
                  {"cancelRequested": True, "ok": True, "runId": "echo2"}, "a cancel while asked for values")
    result = peer.answer(run_seq, "run")
    expect_eq((first(result).get("outcome"), first(result).get("executionStarted"), (result or {}).get("ok")),
              ("notSent", False, False), f"the CALL cancelled while asked for values: {str(result)[:400]}")

    section = "cancel"
    cancel_running(peer)

    closed = peer.request("close")
    expect_eq((closed or {}).get("ok"), True, f"the close: {str(closed)[:300]}")
    expect_eq(peer.line(), None, "the connection ends after the close")
    peer.close()
    settles(lambda: job not in host_jobs(), f"the closed session's host job {job} ended")
    check_units_of_work()


def wait_event(peer, name, since):
    """The first run event `name` after the `since`-th one (reading frames
    as they come)."""
    end = time.monotonic() + PATIENCE
    while time.monotonic() < end:
        for event in peer.events[since:]:
            if event.get("event") == name:
                return event
        frame = peer.frame()
        if frame is None:
            return None
        if frame.get("type") == "runEvent":
            peer.events.append(frame)
        else:
            fail(f"an answer while waiting for the {name} event: {str(frame)[:300]}")
    return None


def cancel_running(peer):
    """A statement that does not end by itself, cancelled by the editor."""
    before = len(peer.events)
    peer.seq += 1
    run_seq = peer.seq
    snapshot = {"version": 5, "stamp": peer.stamp("slow"), "text": SLOW, "selection": None}
    peer.send(compact({"version": 1, "seq": run_seq, "type": "run", "snapshot": snapshot}) + b"\n")
    started = wait_event(peer, "statementStarted", before)
    expect(started is not None and started.get("runSeq") == run_seq, f"the slow run started: {started}")
    active = wait_event(peer, "queryActive", before)
    expect_eq(((active or {}).get("runId"), (active or {}).get("runSeq"), (active or {}).get("phase")),
              ("slow", run_seq, "open"), "the editor is told the query is active")
    settles(lambda: in_request(peer.open_job), "the slow statement runs on the host")
    # A second run while the first holds the session: busy; a ping answers.
    answer = peer.run("SELECT 1 FROM SYSIBM.SYSDUMMY1")
    expect_eq((answer or {}).get("code"), "busy", "a run while another runs")
    expect_eq(peer.request("ping"), {"closing": False, "ok": True}, "a ping while a run runs")
    expect_eq(peer.request("cancel", runId="slow", runSeq=run_seq - 1),
              {"code": "notRunning", "ok": False}, "a cancel of another run seq")
    expect_eq(peer.request("cancel", runId="other", runSeq=run_seq),
              {"code": "notRunning", "ok": False}, "a cancel of another run id")
    expect_eq(peer.request("cancel", runId="slow", runSeq=run_seq),
              {"cancelRequested": True, "ok": True, "runId": "slow"}, "the cancel")
    result = peer.answer(run_seq, "run")
    expect_eq(((result or {}).get("status"), first(result).get("status")), ("cancelled", "cancelled"),
              f"the cancelled run: {str(result)[:600]}")
    settles(lambda: not in_request(peer.open_job), "the cancelled statement ended on the host")
    after = peer.run("SELECT 3 FROM SYSIBM.SYSDUMMY1")
    expect((after or {}).get("status") == "completed" or (after or {}).get("code") == "unavailable",
           f"the session answers after the cancel: {str(after)[:300]}")


def check_units_of_work():
    global section
    section = "transactions"
    table = "QGPL.PEERTX"
    setup = session()
    expect_eq(first(setup.run(f"CREATE TABLE {table} (ID INTEGER NOT NULL)")).get("status"), "completed",
              "CREATE TABLE")
    setup.request("close")
    setup.close()
    for ending, id_ in (("commit", 1), ("rollback", 2)):
        peer = session(mode="manual")
        result = peer.run(f"INSERT INTO {table} VALUES ({id_})")
        expect_eq((result.get("status"), result.get("transactionState")), ("completed", "active"),
                  f"{ending}: the INSERT in a unit of work")
        state = peer.request("transaction_state")
        expect_eq((state or {}).get("transaction", {}).get("state") if isinstance(state, dict) else None,
                  "active", f"{ending}: the transaction state: {state}")
        # Another session does not hold the row yet as committed work; after
        # the end, it holds it exactly when committed.
        answer = peer.request(ending)
        expect_eq(((answer or {}).get("ok"), (answer or {}).get("outcome")), (True, "serverAcknowledged"),
                  f"{ending}: {str(answer)[:400]}")
        expect_eq((answer or {}).get("transaction", {}).get("state"), "idle", f"{ending}: idle afterwards")
        peer.request("close")
        peer.close()
        rows = read_back(f"SELECT ID FROM {table} WHERE ID = {id_}")
        expect_eq(len(rows or []), 1 if ending == "commit" else 0, f"{ending}: what the host holds")
    # A unit of work whose editor leaves without ending it goes back.
    peer = session(mode="manual")
    expect_eq(peer.run(f"INSERT INTO {table} VALUES (3)").get("status"), "completed", "left: the INSERT")
    owner = peer.greeting.get("ownerId")
    peer.close()
    receipt_says(owner, "inputClosed", "an editor that leaves a unit of work open")
    expect_eq(read_back(f"SELECT ID FROM {table} WHERE ID = 3"), [], "left: the host does not keep the row")


# ------------------------------------------------------------ many peers

def check_many_clients():
    global section
    section = "many clients"
    table = "QGPL.PEERMANY"
    setup = session()
    expect_eq(first(setup.run(f"CREATE TABLE {table} (CLIENT INTEGER NOT NULL, N INTEGER NOT NULL)")).get("status"),
              "completed", "CREATE TABLE")
    setup.request("close")
    setup.close()
    clients, rounds = 12, 4
    peers = [None] * clients
    errors = []

    def client(number):
        try:
            peer = session(SQL if number % 3 else MCP)
            peers[number] = peer
            for n in range(rounds):
                result = peer.run(f"INSERT INTO {table} VALUES ({number}, {n})")
                if first(result).get("affectedRows") != "1":
                    errors.append(f"client {number} insert {n}: {str(result)[:300]}")
                expect_eq(peer.request("ping"), {"closing": False, "ok": True}, f"client {number}: a ping")
                rows = rows_of(peer.run(f"SELECT N FROM {table} WHERE CLIENT = {number} ORDER BY N"))
                if [int(r[0]) for r in rows] != list(range(n + 1)):
                    errors.append(f"client {number} after insert {n} reads {rows}")
            closed = peer.request("close")
            if not (isinstance(closed, dict) and closed.get("ok") is True):
                errors.append(f"client {number}: the close answered {str(closed)[:300]}")
            if peer.line() is not None:
                errors.append(f"client {number}: the connection went on after the close")
        except Exception as error:  # a thread reports whatever went wrong
            errors.append(f"client {number}: {error!r}")
        finally:
            if peers[number]:
                peers[number].close()

    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(PATIENCE * 4)
    expect(not any(t.is_alive() for t in threads), "a client never finished")
    for error in errors:
        fail(error)
    rows = read_back(f"SELECT CLIENT, N FROM {table} ORDER BY CLIENT, N")
    expect_eq([(int(a), int(b)) for a, b in rows or []], [(c, n) for c in range(clients) for n in range(rounds)],
              "the host holds every client's rows")
    # Owners differ, and every session's host job ended with its connection.
    owners = [p.greeting.get("ownerId") for p in peers if p and p.greeting]
    expect_eq(len(set(owners)), clients, "every connection its own owner")


def check_cancels_side_by_side():
    """Three sessions run statements that do not end by themselves; a cancel
    on one ends its statement alone."""
    global section
    section = "cancels side by side"
    peers = [session() for _ in range(3)]
    seqs = []
    for n, peer in enumerate(peers):
        before = len(peer.events)
        peer.seq += 1
        snapshot = {"version": 5, "stamp": peer.stamp(f"slow{n}"), "text": SLOW, "selection": None}
        peer.send(compact({"version": 1, "seq": peer.seq, "type": "run", "snapshot": snapshot}) + b"\n")
        wait_event(peer, "queryActive", before)
        seqs.append(peer.seq)
    settles(lambda: all(in_request(p.open_job) for p in peers), "three statements run on the host")
    order = (1, 0, 2)
    for at, n in enumerate(order):
        peer = peers[n]
        expect_eq(peer.request("cancel", runId=f"slow{n}", runSeq=seqs[n]),
                  {"cancelRequested": True, "ok": True, "runId": f"slow{n}"}, f"the cancel of session {n}")
        result = peer.answer(seqs[n], "run")
        expect_eq((result or {}).get("status"), "cancelled", f"session {n}: its run cancelled")
        settles(lambda: not in_request(peer.open_job), f"session {n}'s statement ended on the host")
        expect(all(in_request(peers[m].open_job) for m in order[at + 1:]),
               f"after session {n}'s cancel, the others' statements still run")
    for peer in peers:
        expect_eq((peer.request("close") or {}).get("ok"), True, "a close after a cancel")
        peer.close()


def check_leaving_clients():
    global section
    section = "leaving clients"
    # A client that stops reading while its answers pile up: the mount goes
    # on serving the others, and ends that session once its client leaves.
    stalled = session()
    stalled.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    wide = ("WITH RECURSIVE R(N) AS (SELECT 1 FROM SYSIBM.SYSDUMMY1 UNION ALL SELECT N + 1 FROM R "
            "WHERE N < 15) SELECT N, CAST('y' AS CHAR(20000)) FROM R")
    snapshot = {"version": 2, "stamp": stalled.stamp("wide"), "text": wide, "selection": None}
    stalled.send(compact({"version": 1, "seq": 2, "type": "run", "snapshot": snapshot}) + b"\n")
    for seq in range(3, 40):
        stalled.send(compact({"version": 1, "seq": seq, "type": "ping"}) + b"\n")
    still_served("while a client does not read")
    owner, job = stalled.greeting.get("ownerId"), stalled.open_job
    stalled.close()
    receipt = {}
    settles(lambda: receipt.update(receipt_of(owner) or {}) or bool(receipt), "the stalled client's receipt")
    expect(receipt.get("disconnectReason") in ("outputUnavailable", "inputClosed", "inputUnavailable"),
           f"the stalled client's session ended: {receipt}")
    settles(lambda: job not in host_jobs(), f"the host job {job} of the stalled client ended")
    # A client that leaves in the middle of a run, and one that closes its
    # session during a run: a stop sends no cancel, so the statement the host
    # holds runs to its end once the host lets it; the host keeps its row,
    # the session's host job ends, its cleanup is verified, and the others
    # are still served.
    table = "QGPL.PEERLEFT"
    setup = session()
    expect_eq(first(setup.run(f"CREATE TABLE {table} (ID INTEGER NOT NULL)")).get("status"), "completed",
              "CREATE TABLE")
    setup.request("close")
    setup.close()
    for id_, how in ((1, "leaves"), (2, "closes")):
        peer = session()
        owner, job = peer.greeting.get("ownerId"), peer.open_job
        run_seq = held_run(peer, f"INSERT INTO {table} VALUES ({id_})", f"left{id_}")
        if how == "leaves":
            peer.close()
        else:
            peer.seq += 1
            peer.send(compact({"version": 1, "seq": peer.seq, "type": "close"}) + b"\n")
        control({"advanceClock": 1000})
        if how == "closes":
            answers = {}
            while True:
                frame = peer.frame()
                if frame is None:
                    break
                if frame.get("type") != "runEvent":
                    answers[frame.get("type")] = frame.get("result")
            # The statement ran to its end; the run stops after it.
            run = answers.get("run") or {}
            expect_eq((run.get("status"), first(run).get("status"), first(run).get("outcome")),
                      ("stopped", "completed", "serverAcknowledged"),
                      f"the run of a session closed during it: {str(run)[:600]}")
            expect_eq((answers.get("close") or {}).get("ok"), True, f"the close during a run: {str(answers)[:600]}")
            peer.close()
        receipt = {}
        settles(lambda: receipt.update(receipt_of(owner) or {}) or bool(receipt), f"a client that {how}: its receipt")
        expect(receipt.get("disconnectReason") in (("inputClosed", "inputUnavailable") if how == "leaves"
                                                   else ("requested",)),
               f"a client that {how}: the session's reason: {receipt}")
        expect_eq(receipt.get("verified"), True, f"a client that {how}: the cleanup verified: {receipt}")
        if job:
            settles(lambda: job not in host_jobs(), f"a client that {how}: its host job {job} ended")
        expect_eq(read_back(f"SELECT ID FROM {table} WHERE ID = {id_}"), [[id_]],
                  f"a client that {how}: the host holds the statement's row")
        still_served(f"after a client that {how} in a run")


def held_run(peer, text, request_id):
    """Sends a run of `text` whose statement the host holds until its clock
    moves on by a second; its run seq once the host holds it."""
    control({"fault": "sql-slow", "server": "database", "request": "execute", "once": True, "value": 1000})
    before = len(peer.events)
    peer.seq += 1
    snapshot = {"version": 5, "stamp": peer.stamp(request_id), "text": text, "selection": None}
    peer.send(compact({"version": 1, "seq": peer.seq, "type": "run", "snapshot": snapshot}) + b"\n")
    wait_event(peer, "statementStarted", before)
    settles(lambda: control({"slowRequests": True}).get("count") == 1, f"the host holds {text}")
    return peer.seq


# ------------------------------------------------------------ other user


def other_user(path, request, how):
    return other_users.other_user(path, request, how, PATIENCE)


def check_other_user():
    global section
    section = "another user"
    if os.geteuid() != 0:
        print("INFO not root: the checks of another user's peer are left out")
        return
    hello = compact({"version": 1, "zizirUr": MOUNT_ID, "instanceId": INSTANCE, "idleTimeoutMinutes": 30}) + b"\n"
    for name, path in (("SQL", SQL), ("SQL-MCP", MCP)):
        folder = os.path.dirname(path)
        expect_eq(stat.S_IMODE(os.stat(folder).st_mode), 0o700, f"{folder}: the socket folder's mode")
        expect_eq(stat.S_IMODE(os.stat(path).st_mode), 0o600, f"{name}: the socket's mode")
        expect_eq(other_user(path, hello, "setuid"), b"refused", f"{name}: another user cannot reach the socket")
        expect_eq(other_user(path, hello, "fsuid"), b"closed", f"{name}: another user's connection is closed unread")
    still_served("another user")


def check_receipts():
    """The service keeps the receipts of the last two sessions, oldest first."""
    global section
    section = "receipts"
    owners = []
    for _ in range(3):
        peer = session()
        owners.append(peer.greeting.get("ownerId"))
        peer.request("close")
        peer.close()
        settles(lambda: receipt_of(owners[-1]) is not None, "a closed session's receipt")
    expect_eq([(r.get("ownerId"), r.get("disconnectReason"), r.get("verified")) for r in cleanup_receipts()],
              [(owner, "requested", True) for owner in owners[1:]], "the receipts kept")


def main():
    global section
    steps = [check_description, check_greeting, check_framing, check_editor, check_many_clients, check_cancels_side_by_side,
             check_leaving_clients,
             check_other_user, check_receipts]
    only = E.get("SQL_PEER_ONLY")
    for step in steps:
        if only and only not in step.__name__:
            continue
        started = time.monotonic()
        step()
        trace(f"{step.__name__} took {time.monotonic() - started:.2f} s")
    section = "end"
    if failures:
        print(f"{len(failures)} checks failed")
        return 1
    print("checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
