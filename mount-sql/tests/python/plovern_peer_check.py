#!/usr/bin/env python3
"""plovern and its connector as their peers meet them, from the outside.

    plovern_peer_check.py --plovern P --connector C --stand-in S

Standard library only; every wire is spoken from its description, not
through the project's own clients. The script starts its own brokers, each
in a private folder of its own under /tmp, and checks:

- the runtime folder and broker.json as a second instance or a local
  attacker meets them (modes, owner, links, a stale lock, brokers started at
  once);
- the broker pipe spoken raw (handshakes in and out of order, lines at and
  over the bound, split and merged writes, bytes that are not UTF-8, many
  peers, a peer that stops reading, a peer gone mid-call and its cleanup
  report, another user's peer);
- the connector as an agent's host meets it (descriptors that lie, standard
  input closed mid-call, a broker that vanishes mid-call; every byte on its
  standard output a JSON-RPC message).

Prints "FAIL section: what" per failed check and "N passed, M failed" at the
end; exit status 1 when anything failed. PLOVERN_CHECK_BUDGET_S bounds every
wait for a line or an exit (30 by default, never reached when the programs
answer).
"""

import argparse
import ctypes
import json
import os
import select
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import uuid

# The other-user connection the mount's socket checks use.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "mount", "tests",
                                "program", "python"))
import other_user as other_users  # noqa: E402

BUDGET = float(os.environ.get("PLOVERN_CHECK_BUDGET_S", "30"))
OTHER_UID = other_users.OTHER_UID
MAX_FRAME = 8 * 1024 * 1024
SENTENCE = (b"Mount SQL MCP is unavailable. Start Quovanta with its Mount SQL subsystem; "
            b"no broker or HTTP fallback was started.")
FAILURE_LINE = b"Mount SQL subsystem failed; inspect local permissions and lifecycle state. No SQL was retried."

passed = 0
failed = 0
section = ""


def check(ok, what, detail=None):
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
        print(f"FAIL {section}: {what}" + (f" ({detail!r})" if detail is not None else ""), flush=True)
    return ok


def expect_eq(actual, expected, what):
    return check(actual == expected, what, {"got": actual, "want": expected} if actual != expected else None)


# ---- processes and lines

class Lines:
    """Lines of a file descriptor, each wait bounded by the budget."""

    def __init__(self, fd):
        self.fd = fd
        self.buffer = b""
        self.ended = False

    def line(self, budget=BUDGET):
        """The next line with its LF removed; None at the end of the stream
        (a last piece without LF stays in `buffer`)."""
        deadline = time.monotonic() + budget
        while b"\n" not in self.buffer:
            if self.ended:
                return None
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no line within the budget")
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                continue
            try:
                chunk = os.read(self.fd, 65536)
            except ConnectionResetError:  # closed with our bytes unread
                chunk = b""
            if not chunk:
                self.ended = True
                continue
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line

    def rest(self, budget=BUDGET):
        lines = []
        while True:
            line = self.line(budget)
            if line is None:
                return lines
            lines.append(line)


class Program:
    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env)
        self.out = Lines(self.proc.stdout.fileno())
        self.err = b""
        self.err_thread = threading.Thread(target=self._gather, daemon=True)
        self.err_thread.start()

    def _gather(self):
        self.err = self.proc.stderr.read()

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def close_stdin(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass

    def wait(self):
        try:
            status = self.proc.wait(BUDGET)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            status = "still running"
        self.err_thread.join(BUDGET)
        return status

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class Sandbox:
    """A private root with a socket folder (XDG_RUNTIME_DIR) of its own."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="pl-peer-", dir="/tmp")
        self.xdg = os.path.join(self.root, "xdg")
        os.mkdir(self.xdg, 0o700)
        self.runtime = os.path.join(self.root, "runtime")
        self.table = os.path.join(self.root, "mounttable")
        open(self.table, "w").close()

    def env(self, extra=None):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("QUOVANTA_MOUNT_SQL_") and not k.startswith("VODUZO_")}
        env["XDG_RUNTIME_DIR"] = self.xdg
        env["VODUZO_TEST_MOUNT_TABLE"] = self.table
        env.update(extra or {})
        return env

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def start_broker(sandbox, runtime=None, args=()):
    return Program([ARGS.plovern, "--runtime-dir", runtime or sandbox.runtime, *args], sandbox.env())


def ready_of(broker):
    """The ready line's instance id, or None."""
    try:
        line = broker.out.line()
    except TimeoutError:
        return None
    if line is None:
        return None
    event = json.loads(line)
    return event.get("instanceId") if event.get("event") == "ready" else None


def stop_broker(broker):
    """Closes control input; the lines written until the end and the status."""
    broker.close_stdin()
    lines = broker.out.rest()
    return lines, broker.wait()


def descriptor(runtime):
    with open(os.path.join(runtime, "broker.json"), "rb") as f:
        return f.read()


# ---- the broker pipe

def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(BUDGET)
    s.connect(path)
    return s


class Peer:
    """A raw client of the broker pipe."""

    def __init__(self, endpoint):
        self.sock = connect(endpoint)
        self.lines = Lines(self.sock.fileno())

    def send(self, data):
        self.sock.sendall(data)

    def line(self):
        return self.lines.line()

    def json(self):
        line = self.line()
        return None if line is None else json.loads(line)

    def call(self, message):
        self.send(json.dumps(message, separators=(",", ":")).encode() + b"\n")
        return self.json()

    def everything(self):
        """What the broker writes until it closes: lines and a last piece."""
        lines = self.lines.rest()
        return lines, self.lines.buffer

    def close(self):
        self.sock.close()


# Request ids and their echo, byte for byte.
ID_ECHOES = [(b"0", b"0"), (b"-0", b"-0"), (b"18446744073709551615", b"18446744073709551615"),
             (b"-9223372036854775808", b"-9223372036854775808"), (b'"1"', b'"1"'),
             (b'"\\u00e9\\ud83d\\ude00"', '"\u00e9\U0001f600"'.encode()), (b'"a\\/b"', b'"a/b"')]


def handshake_of(instance):
    return b'{"instanceId":"' + instance.encode() + b'","version":1}\n'


def reply_of(instance):
    return b'{"instanceId":"' + instance.encode() + b'","ok":true,"version":1}'


INITIALIZE = (b'{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",'
              b'"capabilities":{},"clientInfo":{"name":"peer","version":"1"}}}\n'
              b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')


def ready_peer(endpoint, instance):
    peer = Peer(endpoint)
    peer.send(handshake_of(instance))
    if not expect_eq(peer.line(), reply_of(instance), "the handshake reply"):
        return peer
    peer.send(INITIALIZE)
    init = peer.json()
    check(init is not None and init.get("id") == 0 and "result" in init, "initialize answered", init)
    return peer


def tool(peer, request_id, name, arguments):
    """A tools/call; its structured result, or the whole response."""
    response = peer.call({"jsonrpc": "2.0", "id": request_id, "method": "tools/call",
                          "params": {"name": name, "arguments": arguments}})
    if response is None:
        return None
    return response.get("result", {}).get("structuredContent", response)


# ---- the runtime folder and the descriptor

def check_folder_and_descriptor():
    global section
    section = "runtime folder"
    sandbox = Sandbox()
    try:
        runtime = os.path.join(sandbox.root, "a", "b", "runtime")
        old_umask = os.umask(0)  # the folder must be private whatever the umask
        try:
            broker = start_broker(sandbox, runtime)
        finally:
            os.umask(old_umask)
        instance = ready_of(broker)
        if not check(instance is not None, "a broker on a fresh folder is ready", broker.err):
            broker.kill()
            return
        st = os.lstat(runtime)
        expect_eq(stat.S_IMODE(st.st_mode), 0o700, "the folder is created 0700 under umask 0")
        expect_eq(st.st_uid, os.geteuid(), "the folder is the user's")
        for name in ("broker.lock", "broker.json"):
            st = os.lstat(os.path.join(runtime, name))
            check(stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) & 0o077 == 0,
                  f"{name} is a plain file no one else may touch", oct(st.st_mode))
        expect_eq(sorted(os.listdir(runtime)), ["broker.json", "broker.lock"], "no temporary file is left")
        raw = descriptor(runtime)
        plain = instance.replace("-", "")
        endpoint = os.path.join(sandbox.xdg, "voduzo", "Quovanta.MountSql." + plain)
        expected = (b'{"version":1,"instanceId":"' + instance.encode() + b'","processId":'
                    + str(broker.proc.pid).encode() + b',"endpoint":' + json.dumps(endpoint).encode() + b"}")
        expect_eq(raw, expected, "broker.json: compact, in its member order, naming this process and its socket")
        parsed = uuid.UUID(instance)
        check(parsed.version == 4 and instance == str(parsed), "the instance id is a lower-case version 4 UUID",
              instance)
        st = os.lstat(endpoint)
        check(stat.S_ISSOCK(st.st_mode) and stat.S_IMODE(st.st_mode) & 0o077 == 0, "the socket is the user's alone",
              oct(st.st_mode))
        expect_eq(stat.S_IMODE(os.stat(os.path.dirname(endpoint)).st_mode), 0o700, "the socket folder is 0700")

        # Brokers started at once on the same folder: exactly one serves, the
        # others end with status 1 without a word on standard output, and
        # broker.json still names the one that serves.
        others = [start_broker(sandbox, runtime) for _ in range(3)]
        for other in others:
            lines, status = stop_broker(other)
            expect_eq((lines, status), ([], 1), "a second broker on a held folder ends at once, silent")
            check(FAILURE_LINE in other.err, "it says its failure line", other.err)
        expect_eq(descriptor(runtime), raw, "the serving broker's broker.json is unchanged")
        lines, status = stop_broker(broker)
        expect_eq(status, 0, "the first broker stops cleanly")
        check(not os.path.exists(os.path.join(runtime, "broker.json")), "its stop withdraws broker.json")

        # A race of fresh starts on a new folder.
        race = os.path.join(sandbox.root, "race")
        brokers = [start_broker(sandbox, race) for _ in range(4)]
        firsts = []
        for b in brokers:
            try:
                firsts.append(b.out.line())
            except TimeoutError:
                firsts.append(b"(silent)")
        serving = [b for b, line in zip(brokers, firsts) if line is not None]
        if expect_eq(len(serving), 1, "of brokers started at once exactly one serves"):
            named = json.loads(descriptor(race))
            expect_eq(named["processId"], serving[0].proc.pid, "broker.json names the one that serves")
        for b in brokers:
            stop_broker(b)

        # A broker killed outright leaves its lock file, descriptor and socket;
        # the lock died with it, so the next broker claims the folder.
        dead = start_broker(sandbox, runtime)
        dead_instance = ready_of(dead)
        dead.kill()
        check(os.path.exists(os.path.join(runtime, "broker.json")), "a killed broker's broker.json stays")
        successor = start_broker(sandbox, runtime)
        new_instance = ready_of(successor)
        if check(new_instance is not None and new_instance != dead_instance,
                 "a broker starts over a dead one's stale lock and descriptor", successor.err):
            named = json.loads(descriptor(runtime))
            expect_eq((named["instanceId"], named["processId"]), (new_instance, successor.proc.pid),
                      "the stale descriptor is replaced")
            peer = Peer(named["endpoint"])
            peer.send(handshake_of(new_instance))
            expect_eq(peer.line(), reply_of(new_instance), "the successor serves its pipe")
            peer.close()
        stop_broker(successor)

        # A supervisor gone from the broker's output: the next event line
        # fails, the broker ends with status 1 and withdraws what it
        # published; the folder is free for the next one.
        read_end, write_end = os.pipe()
        proc = subprocess.Popen([ARGS.plovern, "--runtime-dir", runtime], stdin=subprocess.PIPE, stdout=write_end,
                                stderr=subprocess.PIPE, env=sandbox.env())
        os.close(write_end)
        gone = Lines(read_end)
        ready = gone.line()
        os.close(read_end)
        check(ready is not None and b'"ready"' in ready, "a broker whose output will go is ready", ready)
        proc.stdin.write(b"marker\n")
        proc.stdin.flush()
        try:
            status = proc.wait(BUDGET)
        except subprocess.TimeoutExpired:
            proc.kill()
            status = "still running"
        expect_eq((status, proc.stderr.read().strip()), (1, FAILURE_LINE),
                  "its output gone, the broker ends with status 1 and its failure line")
        proc.stdin.close()
        proc.stderr.close()
        expect_eq(sorted(os.listdir(runtime)), ["broker.lock"], "and withdraws its broker.json")
        after = start_broker(sandbox, runtime)
        check(ready_of(after) is not None, "the next broker claims the folder", after.err)
        stop_broker(after)

        # Folders a broker must refuse to claim, each left as it was.
        section = "refused folders"
        private = os.path.join(sandbox.root, "private")
        os.mkdir(private, 0o700)
        outside = os.path.join(sandbox.root, "outside")
        with open(outside, "wb") as f:
            f.write(b"keep")
        cases = []

        def folder(name, mode=0o700):
            path = os.path.join(sandbox.root, name)
            os.mkdir(path)
            os.chmod(path, mode)
            return path

        link = os.path.join(sandbox.root, "link")
        os.symlink(private, link)
        cases.append(("a symbolic link to a private folder", link))
        for mode in (0o770, 0o707, 0o750, 0o701, 0o1777):
            cases.append((f"a folder of mode {mode:o}", folder(f"mode{mode:o}", mode)))
        plain_file = os.path.join(sandbox.root, "plainfile")
        open(plain_file, "w").close()
        cases.append(("a plain file", plain_file))
        if os.geteuid() == 0:
            foreign = folder("foreign")
            os.chown(foreign, OTHER_UID, OTHER_UID)
            cases.append(("a folder of another user", foreign))
        lock_link = folder("locklink")
        os.symlink(outside, os.path.join(lock_link, "broker.lock"))
        cases.append(("broker.lock a link to a file elsewhere", lock_link))
        dangling = folder("dangling")
        os.symlink(os.path.join(sandbox.root, "nothing-here"), os.path.join(dangling, "broker.lock"))
        cases.append(("broker.lock a dangling link", dangling))
        json_link = folder("jsonlink")
        os.symlink(outside, os.path.join(json_link, "broker.json"))
        cases.append(("broker.json a link to a file elsewhere", json_link))
        json_dir = folder("jsondir")
        os.mkdir(os.path.join(json_dir, "broker.json"))
        cases.append(("broker.json a folder", json_dir))
        fifo = folder("fifo")
        os.mkfifo(os.path.join(fifo, "broker.lock"), 0o600)
        cases.append(("broker.lock a fifo", fifo))
        for name, path in cases:
            before = snapshot(path)
            broker = start_broker(sandbox, path)
            lines, status = stop_broker(broker)
            expect_eq((lines, status), ([], 1), f"{name}: the broker does not start and writes no event")
            check(FAILURE_LINE in broker.err, f"{name}: its failure line", broker.err)
            # What a failed claim may leave: the lock file it made and its
            # temporary descriptor.
            after = [entry for entry in snapshot(path)
                     if entry[0] is None or (entry[0] != "broker.lock" or "broker.lock" in listed(before))
                     and not (entry[0].endswith(".tmp") and stat.S_ISREG(entry[1]))]
            expect_eq(after, before, f"{name}: nothing else in it is changed")
        with open(outside, "rb") as f:
            expect_eq(f.read(), b"keep", "a link's target is not touched")
        check(not os.path.lexists(os.path.join(sandbox.root, "nothing-here")), "a dangling link's target is not made")
    finally:
        sandbox.remove()


def listed(entries):
    return [entry[0] for entry in entries]


def snapshot(path):
    """What a folder holds: names with their kind, mode and size."""
    if not os.path.isdir(path) or os.path.islink(path):
        st = os.lstat(path)
        return [(None, st.st_mode, st.st_uid, st.st_size)]
    st = os.lstat(path)
    out = [(None, st.st_mode, st.st_uid)]
    for name in sorted(os.listdir(path)):
        s = os.lstat(os.path.join(path, name))
        out.append((name, s.st_mode, s.st_size))
    return out


# ---- the broker pipe, raw

def check_pipe():
    global section
    section = "handshake"
    sandbox = Sandbox()
    broker = start_broker(sandbox)
    try:
        instance = ready_of(broker)
        if not check(instance is not None, "the broker is ready", broker.err):
            return
        endpoint = json.loads(descriptor(sandbox.runtime))["endpoint"]

        def refused(data, close_writing=True):
            peer = Peer(endpoint)
            try:
                peer.send(data)
                if close_writing:
                    peer.sock.shutdown(socket.SHUT_WR)
            except (BrokenPipeError, ConnectionResetError):
                pass
            lines, rest = peer.everything()
            peer.close()
            return lines, rest

        other = str(uuid.uuid4())
        refusals = [
            ("an MCP line before the handshake", INITIALIZE),
            ("version 1.0", b'{"instanceId":"' + instance.encode() + b'","version":1.0}\n'),
            ("version 1 as text", b'{"instanceId":"' + instance.encode() + b'","version":"1"}\n'),
            ("version true", b'{"instanceId":"' + instance.encode() + b'","version":true}\n'),
            ("version 01", b'{"instanceId":"' + instance.encode() + b'","version":01}\n'),
            ("version -0", b'{"instanceId":"' + instance.encode() + b'","version":-0}\n'),
            ("version 18446744073709551617",
             b'{"instanceId":"' + instance.encode() + b'","version":18446744073709551617}\n'),
            ("another instance", handshake_of(other)),
            ("the instance in upper case", handshake_of(instance.upper())),
            ("the instance in braces", handshake_of("{" + instance + "}")),
            ("the instance as a urn", handshake_of("urn:uuid:" + instance)),
            ("the instance with a NUL after it", b'{"instanceId":"' + instance.encode() + b'\\u0000","version":1}\n'),
            ("the instance twice", b'{"instanceId":"' + other.encode() + b'","instanceId":"' + instance.encode()
             + b'","version":1}\n'),
            ("the version twice", b'{"instanceId":"' + instance.encode() + b'","version":2,"version":1}\n'),
            ("a repeated member inside another", b'{"x":{"a":1,"a":2},"instanceId":"' + instance.encode()
             + b'","version":1}\n'),
            ("nesting of 200 levels inside", b'{"x":' + b"[" * 200 + b"]" * 200 + b',"instanceId":"'
             + instance.encode() + b'","version":1}\n'),
            ("a byte-order mark first", b"\xef\xbb\xbf" + handshake_of(instance)),
            ("a JSON array", b'[{"instanceId":"' + instance.encode() + b'","version":1}]\n'),
            ("two values on the line", handshake_of(instance)[:-1] + b" {}\n"),
            ("bytes that are not UTF-8", b'{"instanceId":"' + instance.encode() + b'","version":1,"x":"\xff"}\n'),
            ("an empty line", b"\n"),
            ("a handshake without its LF", handshake_of(instance)[:-1]),
            ("a handshake not ended, then nothing", handshake_of(instance)[:10]),
        ]
        for name, data in refusals:
            expect_eq(refused(data), ([], b""), f"{name}: closed without a byte")
        # A handshake line over the bound is refused before its LF arrives.
        peer = Peer(endpoint)
        sent = 0
        try:
            chunk = b" " * 65536
            while sent <= MAX_FRAME + len(chunk):
                peer.sock.sendall(chunk)
                sent += len(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        expect_eq(peer.everything(), ([], b""), "a handshake over 8 MiB, no LF: closed without a byte")
        peer.close()

        accepted = [
            ("with CR LF", handshake_of(instance)[:-1] + b"\r\n"),
            ("with members in another order and extra ones",
             b'{"version":1,"extra":{"a":[1,2]},"instanceId":"' + instance.encode() + b'"}\n'),
            ("that is the broker's own reply", reply_of(instance) + b"\n"),
            ("with white space around", b' \t{ "instanceId" : "' + instance.encode() + b'" , "version" : 1 } \n'),
        ]
        for name, data in accepted:
            peer = Peer(endpoint)
            peer.send(data)
            expect_eq(peer.line(), reply_of(instance), f"a handshake {name} is answered")
            peer.close()

        # Split writes, one byte at a time, and the handshake merged with
        # the first MCP lines in one write.
        section = "framing"
        peer = Peer(endpoint)
        for byte in handshake_of(instance) + INITIALIZE + b'{"jsonrpc":"2.0","id":"s","method":"ping"}\n':
            peer.send(bytes([byte]))
        expect_eq(peer.line(), reply_of(instance), "a handshake sent a byte at a time")
        init = peer.json()
        check(init and init.get("id") == 0 and "result" in init, "initialize sent a byte at a time", init)
        expect_eq(peer.json(), {"jsonrpc": "2.0", "id": "s", "result": {}}, "a ping sent a byte at a time")
        peer.close()
        peer = Peer(endpoint)
        peer.send(handshake_of(instance) + INITIALIZE + b'{"jsonrpc":"2.0","id":1,"method":"ping"}\r\n')
        expect_eq(peer.line(), reply_of(instance), "handshake and MCP lines in one write: the reply first")
        check(peer.json().get("id") == 0, "then initialize")
        expect_eq(peer.json(), {"jsonrpc": "2.0", "id": 1, "result": {}}, "then the ping (CR LF)")

        # A peer that ends its writing side after its requests still gets
        # every answer, then the end.
        half = Peer(endpoint)
        half.send(handshake_of(instance) + INITIALIZE + b"".join(
            b'{"jsonrpc":"2.0","id":%d,"method":"tools/list"}\n' % n for n in range(1, 41)))
        half.sock.shutdown(socket.SHUT_WR)
        lines, rest = half.everything()
        half.close()
        expect_eq((lines[:1], rest), ([reply_of(instance)], b""), "a half-closed peer: the handshake reply")
        expect_eq(sorted(json.loads(line)["id"] for line in lines[1:]), list(range(41)),
                  "a half-closed peer: every request answered before the end")

        # Bytes that are not UTF-8, and lines the loop answers itself; the
        # session goes on after each.
        for name, data in [("bytes that are not UTF-8", b'{"jsonrpc":"2.0","id":2,"method":"ping","x":"\xc3\x28"}'),
                           ("an overlong encoding", b'{"jsonrpc":"2.0","id":2,"method":"ping","x":"\xc0\xaf"}'),
                           ("an encoded surrogate", b'{"jsonrpc":"2.0","id":2,"method":"ping","x":"\xed\xa0\x80"}'),
                           ("a lone NUL byte", b"\x00"),
                           ("an empty line", b"")]:
            peer.send(data + b"\n")
            response = peer.json()
            check(response is not None and response.get("id") is None
                  and response.get("error", {}).get("code") == -32700, f"{name}: -32700 with id null", response)
            expect_eq(peer.call({"jsonrpc": "2.0", "id": 3, "method": "ping"}),
                      {"jsonrpc": "2.0", "id": 3, "result": {}}, f"{name}: the session goes on")

        # Ids come back exactly as they were written.
        for request_id, echoed in ID_ECHOES:
            peer.send(b'{"jsonrpc":"2.0","id":' + request_id + b',"method":"ping"}\n')
            expect_eq(peer.line(), b'{"id":' + echoed + b',"jsonrpc":"2.0","result":{}}',
                      f"the id {request_id!r} comes back as it was written")

        # Lines at the bound: 8 MiB with the LF is read; one byte more ends
        # the session, before its LF is sent.
        head = b'{"jsonrpc":"2.0","id":"big","method":"ping","params":{"_meta":{"pad":"'
        tail = b'"}}}\n'
        at_bound = head + b"a" * (MAX_FRAME - len(head) - len(tail)) + tail
        peer.send(at_bound)
        expect_eq(peer.json(), {"jsonrpc": "2.0", "id": "big", "result": {}}, "a line of 8 MiB with its LF is read")
        try:
            peer.send(at_bound[:-5] + b"a")
            peer.send(b"a" * 65536)
        except (BrokenPipeError, ConnectionResetError):
            pass
        expect_eq(peer.everything(), ([], b""), "a line over 8 MiB ends the session without a reply")
        peer.close()

        # Many peers at once, each served its own answers, while others hold
        # connections open with no handshake or half of one.
        section = "many peers"
        silent = [Peer(endpoint) for _ in range(8)]
        for n, p in enumerate(silent):
            if n % 2:
                p.send(handshake_of(instance)[:20])
        errors = []

        def client(n):
            try:
                p = Peer(endpoint)
                p.send(handshake_of(instance) + INITIALIZE)
                if p.line() != reply_of(instance) or p.json().get("id") != 0:
                    errors.append((n, "handshake or initialize"))
                    return
                for k in range(5):
                    request_id = f"{n}-{k}"
                    if p.call({"jsonrpc": "2.0", "id": request_id, "method": "ping"}) != \
                            {"jsonrpc": "2.0", "id": request_id, "result": {}}:
                        errors.append((n, k))
                listed = p.call({"jsonrpc": "2.0", "id": n, "method": "tools/list"})
                if len(listed.get("result", {}).get("tools", [])) != 14:
                    errors.append((n, "tools/list"))
                p.close()
            except Exception as error:  # reported as a failed check
                errors.append((n, repr(error)))

        threads = [threading.Thread(target=client, args=(n,)) for n in range(24)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        expect_eq(errors, [], "every peer of many at once is answered right, beside silent ones")
        for p in silent:
            p.close()

        # A peer that stops reading while it floods requests holds up no one
        # else.
        section = "a peer that stops reading"
        stalled = ready_peer(endpoint, instance)
        stalled.sock.settimeout(None)
        flood_done = threading.Event()

        def flood():
            request = b'{"jsonrpc":"2.0","id":1,"method":"tools/list"}\n' * 256
            try:
                for _ in range(64):
                    stalled.sock.sendall(request)
            except OSError:
                pass
            flood_done.set()

        flooder = threading.Thread(target=flood, daemon=True)
        flooder.start()
        other_peer = ready_peer(endpoint, instance)
        for k in range(20):
            expect_eq(other_peer.call({"jsonrpc": "2.0", "id": k, "method": "ping"}),
                      {"jsonrpc": "2.0", "id": k, "result": {}}, "another peer is answered meanwhile")
        other_peer.close()
        stalled.sock.shutdown(socket.SHUT_RDWR)
        stalled.close()
        flooder.join(BUDGET)
        # A peer that reads nothing while sending lines the session answers
        # itself: once 64 answers wait, the session ends instead of queueing
        # more; what was written is whole answers, then the end.
        stalled = ready_peer(endpoint, instance)
        ended = False
        try:
            for _ in range(10000):
                stalled.sock.sendall(b"x\n" * 1000)
        except (BrokenPipeError, ConnectionResetError):
            ended = True
        check(ended, "a peer that reads nothing and floods bad lines is ended")
        lines, rest = stalled.everything()
        check(rest == b"" and 64 <= len(lines) and all(json.loads(line)["error"]["code"] == -32700 for line in lines),
              "it was sent whole answers, then the end", (len(lines), rest[:100]))
        stalled.close()

        # Another user's peer: with its own file-system user it cannot reach
        # the socket; with only its effective user changed it reaches it and
        # is closed unread.
        section = "another user"
        if os.geteuid() != 0:
            print("INFO not root: the checks of another user's peer are left out")
        else:
            expect_eq(other_user(endpoint, handshake_of(instance), "setuid"), b"refused",
                      "another user cannot reach the socket")
            expect_eq(other_user(endpoint, handshake_of(instance) + INITIALIZE, "fsuid"), b"closed",
                      "another user's peer is closed unanswered")
            check(Peer(endpoint) is not None, "the broker still serves")

        section = "the broker's stop"
        lines, status = stop_broker(broker)
        expect_eq(status, 0, "the broker stops cleanly after all this")
        events = [json.loads(line) for line in lines]
        expect_eq([e.get("event") for e in events], ["drained"], "one drained line and no receipt")
        if events:
            expect_eq((events[0].get("receiptCount"), events[0].get("verified")), (0, True),
                      "nothing was left to clean up")
    finally:
        broker.kill()
        sandbox.remove()


def other_user(path, data, how):
    """Connects as another user in a forked child and sends `data`; what the
    child saw: "refused", "closed" (connected, closed without a byte), or
    the bytes it read."""
    return other_users.other_user(path, data, how, BUDGET)


# ---- control lines, byte for byte

INVALID_CONTROL = b'{"code":"invalidControl","event":"error","subsystem":"mount-sql"}'
INVALID_DRAIN = b'{"code":"invalidDrain","event":"error","subsystem":"mount-sql"}'


def drained_line(drain_id_json, instance, receipts=0, unverified=0):
    return (b'{"event":"drained","id":' + drain_id_json + b',"instanceId":"' + instance.encode()
            + b'","receiptCount":' + str(receipts).encode() + b',"subsystem":"mount-sql","unverifiedCount":'
            + str(unverified).encode() + b',"verified":' + (b"true" if unverified == 0 else b"false") + b"}")


def check_control_lines():
    global section
    section = "control lines"
    sandbox = Sandbox()
    broker = start_broker(sandbox)
    try:
        instance = ready_of(broker)
        if not check(instance is not None, "the broker is ready", broker.err):
            return

        def drain(drain_id):
            return b'{"event":"drain","instanceId":"' + instance.encode() + b'","id":' + drain_id + b"}"

        # Each line, then a bare word whose error line must come next: a line
        # answered by nothing shows as the marker's line alone.
        cases = [
            ("bytes that are not UTF-8", b'{"event":"\xff"}', INVALID_CONTROL),
            ("a raw byte 0xff in a string", b'{"event":"st\xffop"}', INVALID_CONTROL),
            ("an encoded surrogate", b'{"event":"\xed\xa0\x80"}', INVALID_CONTROL),
            ("a NUL byte", b"\x00", INVALID_CONTROL),
            ("a CR alone", b"\r", INVALID_CONTROL),
            ("nesting of 200 levels", b"[" * 200 + b"]" * 200, INVALID_CONTROL),
            ("a repeated member deep inside", b'{"event":"x","a":{"b":1,"b":2}}', INVALID_CONTROL),
            ("two values", b'{"event":"x"} {}', INVALID_CONTROL),
            ("an object of no known kind with CR LF", b'{"event":"status"}\r', None),
            ("a drain id of 129 bytes in 43 characters", drain(b'"' + "\u20ac".encode() * 43 + b'"'), INVALID_DRAIN),
            ("a drain id of 129 bytes, escaped", drain(b'"' + b"\\u00e9" * 64 + b'a"'), INVALID_DRAIN),
            ("a drain id null", drain(b"null"), INVALID_DRAIN),
            ("a drain without instanceId", b'{"event":"drain","id":"x"}', INVALID_DRAIN),
            ("a drain whose instanceId has braces",
             b'{"event":"drain","instanceId":"{' + instance.encode() + b'}","id":"x"}', INVALID_DRAIN),
        ]
        for name, line, reply in cases:
            broker.send(line + b"\n")
            broker.send(b"marker\n")
            seen = [broker.out.line()]
            if reply is not None:
                seen.append(broker.out.line())
            expect_eq(seen, ([reply] if reply else []) + [INVALID_CONTROL], f"{name}: answered as it should")
        # A line of exactly 4096 bytes with its LF is read.
        line = b'{"event":"none","pad":"' + b"p" * (4096 - 26) + b'"}'
        expect_eq(len(line) + 1, 4096, "the line at the bound has 4096 bytes")
        broker.send(line + b"\nmarker\n")
        expect_eq(broker.out.line(), INVALID_CONTROL, "a control line of 4096 bytes is read")
        # A drain id of 128 bytes in 64 characters, written as escapes: it is
        # taken, and the drained line carries its text as UTF-8.
        broker.send(drain(b'"' + b"\\u00e9" * 64 + b'"') + b"\n")
        expect_eq(broker.out.line(), drained_line(b'"' + "\u00e9".encode() * 64 + b'"', instance),
                  "a drain id of 128 bytes in 64 characters is taken and given back as UTF-8")
        # Over the bound the control input ends, as a stop.
        broker.send(b'{"event":"none","pad":"' + b"p" * 4096 + b'"}\n')
        lines, status = stop_broker(broker)
        expect_eq((lines, status), ([], 0), "a control line over 4096 bytes ends control input, as a stop")
    finally:
        broker.kill()
        sandbox.remove()
    check_control_input_the_reactor_cannot_wait_on()


def check_control_input_the_reactor_cannot_wait_on():
    """Control input from /dev/null or a regular file (a broker started by hand
    or from a script): its lines are read, and its end is a stop."""
    for name, data in (("/dev/null", None), ("a regular file", b"marker\n")):
        sandbox = Sandbox()
        try:
            if data is None:
                source = open(os.devnull, "rb")
            else:
                path = os.path.join(sandbox.root, "control")
                with open(path, "wb") as f:
                    f.write(data)
                source = open(path, "rb")
            with source:
                proc = subprocess.Popen([ARGS.plovern, "--runtime-dir", sandbox.runtime], stdin=source,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=sandbox.env())
            try:
                out, err = proc.communicate(timeout=BUDGET)
            except subprocess.TimeoutExpired:
                proc.kill()
                out, err = proc.communicate()
                check(False, f"control input {name}: the broker stops at its end", err)
                continue
            lines = out.splitlines()
            instance = json.loads(lines[0]).get("instanceId") if lines else None
            if not check(instance is not None, f"control input {name}: the broker is ready", err):
                continue
            expected = ([INVALID_CONTROL] if data else []) + [drained_line(b"null", instance)]
            expect_eq((lines[1:], proc.returncode), (expected, 0),
                      f"control input {name}: its lines are read, its end is a stop")
        finally:
            sandbox.remove()


# ---- a peer gone mid-call, with a drive

class StandIn:
    def __init__(self, sandbox, fault=None):
        folder = os.path.join(sandbox.root, "drives")
        os.mkdir(folder, 0o700)
        args = [ARGS.stand_in, "--directory", folder, "--mount-table", sandbox.table, "--mount-root", sandbox.root]
        if fault:
            args += ["--fault", fault]
        self.program = Program(args, sandbox.env())
        self.folder = folder
        self.ready = self.program.out.line() == b"ready"

    def stop(self):
        self.program.close_stdin()
        return self.program.wait()


def check_peer_gone_mid_call():
    global section
    section = "a peer gone mid-call"
    sandbox = Sandbox()
    drives = StandIn(sandbox, "close-unverified")
    broker = start_broker(sandbox, args=("--mount-directory", drives.folder))
    try:
        instance = ready_of(broker)
        if not check(drives.ready and instance is not None, "the drive and the broker are ready", broker.err):
            return
        endpoint = json.loads(descriptor(sandbox.runtime))["endpoint"]
        peer = ready_peer(endpoint, instance)
        mounts = tool(peer, 1, "list_mounts", {})
        zizir = (mounts.get("mounts") or [{}])[0].get("zizirUr") if isinstance(mounts, dict) else None
        if not check(zizir == "0000ABCD", "list_mounts names the stand-in drive", mounts):
            return
        made = tool(peer, 2, "connect", {"zizirUr": zizir})
        connection = made.get("connectionId") if isinstance(made, dict) else None
        if not check(isinstance(connection, str), "connect", made):
            return
        # The peer sends a call and is gone before its answer.
        peer.send(b'{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"execute","arguments":'
                  b'{"connectionId":"' + connection.encode() + b'","sql":"SELECT 1 FROM SYSIBM.SYSDUMMY1"}}}\n')
        peer.sock.shutdown(socket.SHUT_RDWR)
        peer.close()
        # Another peer does not see the gone peer's connection.
        watcher = ready_peer(endpoint, instance)
        listed = tool(watcher, 1, "list_connections", {})
        expect_eq(listed.get("connections") if isinstance(listed, dict) else listed, [],
                  "another peer's connection table does not hold it")
        foreign = tool(watcher, 2, "execute", {"connectionId": connection, "sql": "SELECT 1 FROM SYSIBM.SYSDUMMY1"})
        expect_eq(foreign.get("error", {}).get("code") if isinstance(foreign, dict) else foreign,
                  "unknownConnection", "its connection id is unknown to another peer")
        watcher.close()
        # The drive told the broker its cleanup was not verified: the drain
        # reports that once, either as the connection's own receipt (when
        # the session still ran as the drain began) or as the broker's
        # "priorCleanupUnknown" (when it had ended before).
        broker.send(b'{"event":"drain","id":"gone","instanceId":"' + instance.encode() + b'"}\n')
        events = []
        while True:
            line = broker.out.line()
            if line is None:
                break
            events.append(json.loads(line))
            if events[-1].get("event") != "drain-receipt":
                break
        kinds = [e.get("event") for e in events]
        if expect_eq(kinds, ["drain-receipt", "drained"], "one receipt, then drained"):
            receipt, drained = events
            expect_eq((receipt["receiptSeq"], receipt["verified"], receipt["id"], receipt["instanceId"]),
                      (1, False, "gone", instance), "the receipt: first, unverified, of this drain")
            if receipt["code"] == "priorCleanupUnknown":
                expect_eq(receipt["connectionId"], "00000000-0000-0000-0000-000000000000",
                          "a prior cleanup names the nil id")
            else:
                expect_eq((receipt["code"], receipt["connectionId"]), ("closed", connection),
                          "the connection's own receipt names it")
            expect_eq((drained["receiptCount"], drained["unverifiedCount"], drained["verified"], drained["id"]),
                      (1, 1, False, "gone"), "the drained line counts it")
        lines, status = stop_broker(broker)
        expect_eq((lines, status), ([], 0), "the stop after the drain writes nothing more")
    finally:
        broker.kill()
        drives.stop()
        sandbox.remove()


# ---- the connector

class Agent(Program):
    def __init__(self, sandbox, runtime=None):
        super().__init__([ARGS.connector, "--runtime-dir", runtime or sandbox.runtime], sandbox.env())

    def all_out(self):
        """Everything on standard output until it ends."""
        lines = self.out.rest()
        return lines, self.out.buffer


def jsonrpc_lines(lines, rest):
    """Whether every byte written is a JSON-RPC message on its own line."""
    if rest:
        return False
    for line in lines:
        try:
            message = json.loads(line)
        except ValueError:
            return False
        if not isinstance(message, dict) or message.get("jsonrpc") != "2.0":
            return False
    return True


def write_descriptor(runtime, fields):
    path = os.path.join(runtime, "broker.json")
    with open(path + ".new", "w") as f:
        f.write(json.dumps(fields, separators=(",", ":")))
    os.chmod(path + ".new", 0o600)
    os.replace(path + ".new", path)


def fake_broker(sandbox, instance):
    """A server of this user on the socket `instance` maps to, that answers
    any handshake as the broker would."""
    path = os.path.join(sandbox.xdg, "voduzo", "Quovanta.MountSql." + instance.replace("-", ""))
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(8)
    stop = threading.Event()

    def serve():
        server.settimeout(0.2)
        while not stop.is_set():
            try:
                conn, _ = server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with conn:
                conn.settimeout(BUDGET)
                try:
                    conn.recv(65536)
                    conn.sendall(reply_of(instance) + b"\n")
                    conn.recv(65536)
                except OSError:
                    pass

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    return path, server, stop, thread


def run_agent(sandbox):
    agent = Agent(sandbox)
    agent.send(INITIALIZE)
    agent.close_stdin()
    lines, rest = agent.all_out()
    status = agent.wait()
    return lines, rest, status, agent.err


def foreign_server(sandbox, instance, publish, run):
    """Runs `run` while a forked child, its effective user another one (its
    file-system user root, so that it may bind in the socket folder), serves
    the socket `instance` maps to; `publish(pid)` is called once it
    listens. What `run` returned, and the bytes the child read."""
    path = os.path.join(sandbox.xdg, "voduzo", "Quovanta.MountSql." + instance.replace("-", ""))
    ready_r, ready_w = os.pipe()
    seen_r, seen_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        got = b""
        try:
            os.close(ready_r)
            os.close(seen_r)
            libc = ctypes.CDLL(None, use_errno=True)
            os.setegid(OTHER_UID)
            os.seteuid(OTHER_UID)
            libc.setfsuid(0)
            libc.setfsgid(0)
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            server.bind(path)
            server.listen(1)
            os.write(ready_w, b"1")
            server.settimeout(BUDGET)
            conn, _ = server.accept()
            conn.settimeout(BUDGET)
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                got += chunk
        except BaseException as error:  # the child reports whatever went wrong
            got = repr(error).encode()
        finally:
            os.write(seen_w, got)
            os._exit(0)
    os.close(ready_w)
    os.close(seen_w)
    os.read(ready_r, 1)
    os.close(ready_r)
    publish(pid)
    result = run()
    with os.fdopen(seen_r, "rb") as r:
        got = r.read()
    os.waitpid(pid, 0)
    if os.path.lexists(path):
        os.unlink(path)
    return result, got


def check_connector():
    global section
    section = "connector: descriptors that lie"
    sandbox = Sandbox()
    drives = StandIn(sandbox)
    broker = start_broker(sandbox, args=("--mount-directory", drives.folder))
    try:
        instance = ready_of(broker)
        if not check(drives.ready and instance is not None, "the drive and the broker are ready", broker.err):
            return
        truth = json.loads(descriptor(sandbox.runtime))
        endpoint = truth["endpoint"]
        decoy_id = str(uuid.uuid4())
        decoy_path, decoy, decoy_stop, decoy_thread = fake_broker(sandbox, decoy_id)
        other_socket = os.path.join(sandbox.xdg, "voduzo", "elsewhere")
        os.symlink(endpoint, other_socket)
        lies = [
            ("another live process as the broker", dict(truth, processId=os.getpid())),
            ("a process that does not exist", dict(truth, processId=2 ** 22 + 7)),
            ("process id 0", dict(truth, processId=0)),
            ("the endpoint a link to the broker's socket", dict(truth, endpoint=other_socket)),
            ("the endpoint with a dot segment",
             dict(truth, endpoint=os.path.join(os.path.dirname(endpoint), ".", os.path.basename(endpoint)))),
            ("the endpoint in the Windows form",
             dict(truth, endpoint="\\\\.\\pipe\\Quovanta.MountSql." + instance.replace("-", ""))),
            ("another instance whose socket is not the endpoint",
             dict(truth, instanceId=str(uuid.uuid4()))),
            ("a decoy server of this user, not the named process",
             dict(truth, instanceId=decoy_id, endpoint=decoy_path)),
            ("version 2", dict(truth, version=2)),
            ("an extra member", dict(truth, extra=1)),
        ]
        for name, fields in lies:
            write_descriptor(sandbox.runtime, fields)
            agent = Agent(sandbox)
            agent.send(INITIALIZE)
            agent.close_stdin()
            out = agent.all_out()
            status = agent.wait()
            expect_eq((out, status), (([], b""), 1), f"{name}: status 1, nothing on standard output")
            expect_eq(agent.err.strip(), SENTENCE, f"{name}: the one sentence on standard error")
        decoy_stop.set()
        decoy.close()
        os.unlink(decoy_path)

        # broker.json itself: what is not a small plain file is refused, and
        # the true descriptor padded to the size bound is still read.
        path = os.path.join(sandbox.runtime, "broker.json")
        compact = json.dumps(truth, separators=(",", ":")).encode()
        copy = os.path.join(sandbox.root, "copy.json")

        def as_link():
            with open(copy, "wb") as f:
                f.write(compact)
            os.symlink(copy, path)

        def padded(size):
            def make():
                with open(path, "wb") as f:
                    f.write(compact + b" " * (size - len(compact)))
            return make

        files = [("a link to a copy of the true descriptor", as_link, 1),
                 ("a fifo", lambda: os.mkfifo(path, 0o600), 1),
                 ("a folder", lambda: os.mkdir(path, 0o700), 1),
                 ("missing", lambda: None, 1),
                 ("padded to one byte over 64 KiB", padded(65537), 1),
                 ("padded to 64 KiB", padded(65536), 0),
                 ("with the instance id in upper case",
                  lambda: write_descriptor(sandbox.runtime, dict(truth, instanceId=instance.upper())), 0)]
        for name, make, want in files:
            if os.path.isdir(path) and not os.path.islink(path):
                os.rmdir(path)
            elif os.path.lexists(path):
                os.unlink(path)
            make()
            agent = Agent(sandbox)
            agent.send(INITIALIZE)
            agent.close_stdin()
            lines, rest = agent.all_out()
            status = agent.wait()
            if want == 1:
                expect_eq((lines, rest, status, agent.err.strip()), ([], b"", 1, SENTENCE),
                          f"broker.json {name}: refused with the one sentence, nothing on standard output")
            else:
                expect_eq((len(lines), rest, status), (1, b"", 0), f"broker.json {name}: the broker is reached")
        if os.path.isdir(path) and not os.path.islink(path):
            os.rmdir(path)
        elif os.path.lexists(path):
            os.unlink(path)
        write_descriptor(sandbox.runtime, truth)

        # A server of another user on the socket the descriptor names, as
        # the process the descriptor names: refused before the handshake.
        if os.geteuid() == 0:
            foreign_id = str(uuid.uuid4())
            seen = foreign_server(sandbox, foreign_id, lambda pid: write_descriptor(
                sandbox.runtime, dict(truth, instanceId=foreign_id, processId=pid,
                                      endpoint=os.path.join(sandbox.xdg, "voduzo",
                                                            "Quovanta.MountSql." + foreign_id.replace("-", "")))),
                lambda: run_agent(sandbox))
            (lines, rest, status, err), got = seen
            expect_eq((lines, rest, status, err.strip()), ([], b"", 1, SENTENCE),
                      "a broker of another user: refused with the one sentence")
            expect_eq(got, b"", "the other user's server is sent no byte")
        write_descriptor(sandbox.runtime, truth)

        # The folder must be private for the connector too.
        os.chmod(sandbox.runtime, 0o750)
        agent = Agent(sandbox)
        agent.close_stdin()
        expect_eq((agent.all_out(), agent.wait(), agent.err.strip()), (([], b""), 1, SENTENCE),
                  "a folder others may read is refused")
        os.chmod(sandbox.runtime, 0o700)

        section = "connector: standard output closed"
        read_end, write_end = os.pipe()
        proc = subprocess.Popen([ARGS.connector, "--runtime-dir", sandbox.runtime], stdin=subprocess.PIPE,
                                stdout=write_end, stderr=subprocess.PIPE, env=sandbox.env())
        os.close(write_end)
        os.close(read_end)
        try:
            proc.stdin.write(INITIALIZE)
            proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            status = proc.wait(BUDGET)
        except subprocess.TimeoutExpired:
            proc.kill()
            status = "still running"
        expect_eq((status, proc.stderr.read().strip()), (1, SENTENCE),
                  "an agent gone from the connector's output: status 1 and the sentence")
        proc.stderr.close()

        section = "connector: standard input closed mid-call"
        agent = Agent(sandbox)
        agent.send(INITIALIZE + b"".join(b'{"jsonrpc":"2.0","id":' + request_id + b',"method":"ping"}\n'
                                         for request_id, _ in ID_ECHOES)
                   + b'{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"list_mounts",'
                   b'"arguments":{}}}\n')
        agent.close_stdin()
        lines, rest = agent.all_out()
        status = agent.wait()
        check(jsonrpc_lines(lines, rest), "every byte on standard output is a JSON-RPC message", (lines, rest))
        expect_eq(lines[1:-1], [b'{"id":' + echoed + b',"jsonrpc":"2.0","result":{}}' for _, echoed in ID_ECHOES],
                  "ids come back through the connector as they were written")
        ids = [json.loads(line).get("id") for line in lines if line]
        expect_eq([ids[0], ids[-1]], [0, 7], "the calls sent before the input ended are answered")
        expect_eq((status, agent.err), (0, b""), "then status 0, nothing on standard error")

        section = "connector: a broker that vanishes mid-call"
        agent = Agent(sandbox)
        agent.send(INITIALIZE)
        init = agent.out.line()
        check(init is not None and json.loads(init).get("id") == 0, "initialize through the connector", init)
        agent.send(b'{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"connect","arguments":'
                   b'{"zizirUr":"0000ABCD"}}}\n')
        made = json.loads(agent.out.line())
        connection = made.get("result", {}).get("structuredContent", {}).get("connectionId")
        check(isinstance(connection, str), "connect through the connector", made)
        # A statement that runs until cancelled, then the broker is killed.
        agent.send(b'{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"execute","arguments":'
                   b'{"connectionId":"' + str(connection).encode() + b'","sql":"SLOW SELECT 1"}}}\n')
        agent.send(b'{"jsonrpc":"2.0","id":3,"method":"ping"}\n')
        expect_eq(json.loads(agent.out.line()), {"jsonrpc": "2.0", "id": 3, "result": {}},
                  "a ping is answered while the statement runs")
        broker.kill()
        lines, rest = agent.all_out()
        status = agent.wait()
        check(jsonrpc_lines(lines, rest), "every byte on standard output is a JSON-RPC message", (lines, rest))
        expect_eq(lines, [], "no reply is made up for the call the broker never answered")
        check(status in (0, 1), "the connector ends", status)
        if status == 1:
            expect_eq(agent.err.strip(), SENTENCE, "with the one sentence")
        agent.close_stdin()
    finally:
        broker.kill()
        drives.stop()
        sandbox.remove()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--plovern", required=True)
    parser.add_argument("--connector", required=True)
    parser.add_argument("--stand-in", required=True)
    parser.add_argument("--only", default="")
    ARGS = parser.parse_args()
    checks = [("folder", check_folder_and_descriptor), ("control", check_control_lines), ("pipe", check_pipe),
              ("gone", check_peer_gone_mid_call), ("connector", check_connector)]
    for name, run in checks:
        if ARGS.only and name not in ARGS.only.split(","):
            continue
        try:
            run()
        except Exception as error:  # one section's breakdown is a failure, the others still run
            check(False, "the section ran to its end", repr(error))
    print(f"{passed} passed, {failed} failed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
