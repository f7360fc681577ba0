#!/usr/bin/env python3
"""The subsystem supervisor as subsystem programs and their packages meet it.

    supervisor_peer_check.py --harness PATH [--only NAME]

Writes subsystem packages (folders with a quovanta.subsystem.json and a
program) into temporary resource and user folders and runs
supervisor-harness on them, as the desktop runs its supervisor. The programs
are supervisor_peer_program.py, written here from the subsystem protocol
(not the project's stand-ins): they behave well (the ready line, messages
to one another, lines near and over the 32 MiB bound, many messages at once,
drains) and badly (never ready, ready twice, malformed and non-UTF-8 lines,
floods on both output streams, an early exit, a crash while others message
it, a stop ignored, children in and out of their process group, their input
closed, required and optional failures). Every lifecycle event line the
harness prints is compared with the order and shapes the supervisor keeps,
and so are its status, its drain outcomes, and what each program received.
Then manifests as users write them: every member's bounds and wrong types,
the placeholders, user packages beside built-in ones, packages and programs
others may write or that are not the user's, links out of the package,
duplicate ids.

The budgets are the manifests' own (startupTimeoutMs, stopTimeoutMs,
drainTimeoutMs, all small here); the only fixed one is the 5 seconds a
target that reads nothing gets. The runs go on side by side. Prints
"FAIL <run> <detail>" for every failed check and last "N passed, M failed";
exit status 0 when none failed, 1 otherwise. SUPERVISOR_CHECK_TRACE=1
prints every check.
"""

import argparse
import concurrent.futures
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = open(os.path.join(HERE, "supervisor_peer_program.py")).read()
TRACE = os.environ.get("SUPERVISOR_CHECK_TRACE") == "1"
# A guard against a hang, never a budget a check waits out.
HANG = float(os.environ.get("SUPERVISOR_CHECK_HANG", "120"))
MIB32 = 32 << 20

results_lock = threading.Lock()
passed = 0
failed = 0


def check(run, name, ok, detail=""):
    global passed, failed
    with results_lock:
        if ok:
            passed += 1
            if TRACE:
                print(f"ok {run} {name}", flush=True)
        else:
            failed += 1
            print(f"FAIL {run} {name} {detail}"[:4000], flush=True)
    return ok


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


class Run:
    """One harness run over packages written into a folder of its own."""

    def __init__(self, name, base):
        self.name = name
        self.dir = tempfile.mkdtemp(prefix=name + "-", dir=base)
        os.chmod(self.dir, 0o755)
        self.resource = os.path.join(self.dir, "res")
        self.data = os.path.join(self.dir, "data")
        self.runtime = os.path.join(self.dir, "runtime")
        os.makedirs(os.path.join(self.resource, "resources", "subsystems"))
        os.makedirs(self.data)
        os.makedirs(self.runtime, mode=0o700)
        self.lines = queue.Queue()
        self.events = []  # every lifecycle event read, parsed
        self.proc = None
        self.env = {}

    def root(self, user=False):
        return os.path.join(self.data, "Quovanta", "subsystems") if user else os.path.join(self.resource, "resources",
                                                                                             "subsystems")

    def package(self, folder, manifest, steps=None, user=False, program="peer", plan=None, raw_manifest=None):
        """A package folder with its manifest and the program (when steps are given)."""
        path = os.path.join(self.root(user), folder)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, 0o755)
        with open(os.path.join(path, "quovanta.subsystem.json"), "wb") as f:
            f.write(raw_manifest if raw_manifest is not None else json.dumps(manifest).encode())
        if steps is not None:
            exe = os.path.join(path, program)
            os.makedirs(os.path.dirname(exe), exist_ok=True)
            with open(exe, "w") as f:
                f.write("#!" + sys.executable + "\n" + PROGRAM)
            os.chmod(exe, 0o755)
            p = {"id": manifest.get("id") if isinstance(manifest, dict) else folder, "log": self.log_path(folder),
                 "steps": steps}
            p.update(plan or {})
            with open(os.path.join(path, "plan.json"), "w") as f:
                json.dump(p, f)
        return path

    def log_path(self, folder):
        return os.path.join(self.dir, folder + ".log")

    def received(self, folder):
        """The lines the program in `folder` read, and its notes."""
        lines, notes = [], []
        try:
            with open(self.log_path(folder), "rb") as f:
                for raw in f:
                    entry = json.loads(raw)
                    if "note" in entry:
                        notes.append(entry["note"])
                    else:
                        lines.append(entry.get("in", entry))
        except FileNotFoundError:
            pass
        return lines, notes

    def start(self, extra_env=None, umask=None, args=()):
        env = dict(os.environ)
        env.update({"XDG_DATA_HOME": self.data, "XDG_RUNTIME_DIR": self.runtime, "QUOVANTA_LOG": "error"})
        env.pop("YVO_SUBSYSTEM_RESOURCE_DIR", None)
        env.update(extra_env or {})
        self.env = env
        self.proc = subprocess.Popen([HARNESS, "--resource-dir", self.resource, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=self.dir,
                                     preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)
        self.err = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=lambda: self.err.append(self.proc.stderr.read()), daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(raw)
        self.lines.put(None)

    def next_event(self):
        raw = self.lines.get(timeout=HANG)
        if raw is None:
            return None
        text = raw.decode("utf-8")
        if not text.endswith("\n"):
            raise AssertionError("an event line without its line feed")
        event = json.loads(text)
        self.events.append((event, text[:-1]))
        return event

    def until(self, predicate, what):
        """Reads events until one satisfies `predicate`; false at the end of the output."""
        if any(predicate(e) for e, _ in self.events):
            return True
        try:
            while True:
                event = self.next_event()
                if event is None:
                    check(self.name, "reaches " + what, False, "the harness's output ended")
                    return False
                if predicate(event):
                    return True
        except queue.Empty:
            check(self.name, "reaches " + what, False, "nothing for %d s" % HANG)
            return False

    def output(self, subsystem, message):
        return self.until(lambda e: e.get("kind") == "subsystemOutput" and e.get("subsystemId") == subsystem and
                          e.get("message") == message, f"{subsystem}'s output {message!r}")

    def finish(self, stop=True):
        """Sends "stop" (or not), reads to the end; the exit status and standard error."""
        if stop == "sigterm":
            self.proc.send_signal(signal.SIGTERM)
        elif stop == "end":
            self.proc.stdin.close()
        elif stop:
            try:
                self.proc.stdin.write(b"stop\n")
                self.proc.stdin.flush()
            except BrokenPipeError:
                pass
        try:
            while self.next_event() is not None:
                pass
        except queue.Empty:
            check(self.name, "ends", False, "no end of output")
            self.proc.kill()
        try:
            status = self.proc.wait(timeout=HANG)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        for _ in range(100):
            if self.err:
                break
            time.sleep(0.05)
        self.stderr = (self.err[0] if self.err else b"").decode("utf-8", "replace")
        return status

    def steps(self):
        """The lifecycle events other than subsystemOutput, as (kind, id, rest)."""
        return [e for e, _ in self.events if e.get("kind") != "subsystemOutput"]

    def outputs(self, subsystem):
        return [e["message"] for e, _ in self.events if e.get("kind") == "subsystemOutput" and
                e.get("subsystemId") == subsystem]


def manifest(id_, **more):
    m = {"id": id_, "name": "Peer " + id_, "version": "1.0.0", "protocolVersion": 1, "executable": "./peer",
         "startupTimeoutMs": 20000, "stopTimeoutMs": 5000}
    m.update(more)
    return m


# The shapes of the lifecycle events: kind -> the keys in their order.
SHAPES = {
    "starting": ["kind", "subsystemCount"],
    "subsystemStarting": ["kind", "subsystemId"],
    "subsystemRunning": ["kind", "subsystemId", "processId"],
    "subsystemOutput": ["kind", "subsystemId", "message"],
    "subsystemFailed": ["kind", "subsystemId", "message"],
    "subsystemStopping": ["kind", "subsystemId"],
    "running": ["kind"],
    "failed": ["kind", "message"],
    "stopping": ["kind"],
    "subsystemStopped": ["kind", "subsystemId"],
    "stopped": ["kind"],
}


def check_shapes(run):
    """Every event line: compact JSON, its kind's keys in order, the right types."""
    bad = []
    for event, text in run.events:
        keys = SHAPES.get(event.get("kind"))
        pairs = json.loads(text, object_pairs_hook=lambda p: p)
        ok = keys is not None and [k for k, _ in pairs] == keys and compact(event) == text
        for key, value in pairs:
            if key in ("subsystemCount", "processId"):
                ok = ok and isinstance(value, int) and not isinstance(value, bool) and value >= 0
            elif key != "kind":
                ok = ok and isinstance(value, str)
        if not ok:
            bad.append(text[:300])
    check(run.name, "event lines have their kind's shape", not bad, repr(bad[:5]))


def step_texts(run):
    out = []
    for e in run.steps():
        e = dict(e)
        if e.get("kind") == "subsystemRunning":
            e["processId"] = "P"
        out.append(compact(e))
    return out


def expect_steps(run, expected, status, want_status, drop=()):
    """The events other than subsystemOutput, exactly (process ids aside), and the status;
    `drop`, events whose place among them is not fixed, each left out once."""
    got = step_texts(run)
    for event in drop:
        check(run.name, "the event whose place is not fixed", compact(event) in got, compact(event))
        if compact(event) in got:
            got.remove(compact(event))
    want = [compact(e) for e in expected]
    check(run.name, "lifecycle events in order", got == want, "\n got: %s\nwant: %s" % (got, want))
    ids = [e["processId"] for e in run.steps() if e.get("kind") == "subsystemRunning"]
    check(run.name, "process ids rise", ids == sorted(ids) and len(set(ids)) == len(ids), repr(ids))
    check(run.name, "exit status %d" % want_status, status == want_status, f"status {status}; stderr {run.stderr[-2000:]}")
    check_shapes(run)


def started(*ids):
    out = []
    for i in ids:
        out += [{"kind": "subsystemStarting", "subsystemId": i}, {"kind": "subsystemRunning", "subsystemId": i, "processId": "P"}]
    return out


def stopped(*ids):
    out = []
    for i in ids:
        out += [{"kind": "subsystemStopping", "subsystemId": i}, {"kind": "subsystemStopped", "subsystemId": i}]
    return out


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def wait_gone(pid):
    for _ in range(1000):
        if not alive(pid):
            return True
        time.sleep(0.01)
    return False


def read_pid(path):
    try:
        with open(path) as f:
            return int(f.read())
    except (OSError, ValueError):
        return None


# ---- Runs ----

def msg(target, id_, payload=None, **more):
    value = {"event": "message", "target": target, "id": id_, "payload": payload}
    value.update(more)
    return value


def delivered(id_, payload, source):
    return compact({"event": "message", "id": id_, "payload": payload, "source": source})


def message_error(id_, target):
    return compact({"event": "message-error", "id": id_, "message": "The requested subsystem is not available",
                    "target": target})


def run_routing(base):
    """Three well-behaved subsystems: messages between them, the bounds, the texts of other lines."""
    r = Run("routing", base)
    hello = delivered("hello", {}, "b")
    a_steps = [
        {"do": "ready"},
        {"do": "wait", "line": hello},
        # Written before b's ready line: held until b's start has registered it.
        {"do": "wait", "line": delivered("early", 1, "b")},
        # Not UTF-8: read as its lossy text.
        {"do": "raw", "hex": (b'{"event":"message","target":"b","id":"u8","payload":"\xff\xc3("}\n').hex()},
        {"do": "wait", "line": delivered("u8", "\ufffd\ufffd(", "b")},
        # Keys come out in byte order, a name given twice keeps its last value,
        # white space goes; the target echoes the payload back as it got it.
        {"do": "raw", "hex": (b'{"event" : "message", "target":"b","id":"7","payload":{"b":1,"a":[2, {"z":null,"y":true}],'
                              b'"k":1,"k":"last"}}\r\n').hex()},
        {"do": "wait", "line": delivered("7", {"a": [2, {"y": True, "z": None}], "b": 1, "k": "last"}, "b")},
        {"do": "line", "obj": {"event": "message", "target": "b", "id": "np"}},
        {"do": "wait", "line": delivered("np", None, "b")},
        # A source cannot name another sender.
        {"do": "line", "obj": msg("b", "spoof", 1, source="c")},
        {"do": "wait", "line": delivered("spoof", 1, "b")},
        {"do": "line", "obj": msg("zz", "1", {})},
        {"do": "wait", "line": message_error("1", "zz")},
        {"do": "line", "obj": {"event": "message", "target": "b", "payload": 1}},
        {"do": "wait", "line": message_error("", "b")},
        {"do": "line", "obj": msg("b", 5, 1)},
        {"do": "wait", "line": message_error("", "b")},
        {"do": "line", "obj": msg("b", "", 1)},
        {"do": "wait", "line": message_error("", "b"), "count": 3, "prefix": False},
        {"do": "line", "obj": {"event": "message", "id": "nt", "payload": 1}},
        {"do": "wait", "line": message_error("nt", "")},
        {"do": "line", "obj": msg("c", "toc", 1)},
        {"do": "wait", "line": message_error("toc", "c")},
        {"do": "line", "obj": msg("b", "esc\"\u00e9\u2028", "\u00e9\ud83d\ude00")},
        {"do": "wait", "line": delivered("esc\"\u00e9\u2028", "\u00e9\ud83d\ude00", "b")},
        # Many at once, in order.
        {"do": "many", "target": "b", "count": 3000},
        {"do": "wait", "line": delivered("m2999", {"n": 2999}, "b")},
        # Lines at the bound and just over it.
        {"do": "big", "target": "b", "id": "big", "size": MIB32},
        {"do": "wait", "line": '{"event":"message","id":"big","payload":"xxxx', "prefix": True},
        {"do": "big", "target": "b", "id": "over", "size": MIB32 + 1},
        {"do": "message", "target": "b", "id": "after", "payload": 2},
        {"do": "wait", "line": delivered("after", 2, "b")},
        {"do": "status", "message": "a done"},
        {"do": "serve"},
    ]
    r.package("a", manifest("a", messaging=True), a_steps)
    r.package("b", manifest("b", messaging=True), [{"do": "line", "obj": msg("a", "early", 1)}, {"do": "ready"},
                                                   {"do": "line", "obj": msg("a", "hello", {})},
                                                   {"do": "serve"}], plan={"echo": True})
    deep_ok = '{"event":"status","message":"deep","x":' + "[" * 126 + "]" * 126 + "}"
    deep_bad = '{"event":"status","message":"deep","x":' + "[" * 127 + "]" * 127 + "}"
    c_lines = [
        b'{"event":"message","target":"a","id":"c1","payload":1,"message":"hi"}\n',
        b'{"event":"message","target":"a","id":"c2","payload":1}\n',
        b'{"event":"error","message":"X"}\n', b'{"event":"error"}\n', b'{"event":"error","message":3}\n',
        b'{"event":"starting","stage":"S"}\n', b'{"event":"starting","stage":3,"message":"X"}\n',
        b'{"event":"starting","message":"X"}\n', b'{"event":"starting"}\n',
        b'{"event":"stopped","code":0}\n', b'{"event":"whatever"}\n', b'{"event":7,"message":"m"}\n', b'42\n', b'\n',
        b'["ready"]\n', b'not json\r\r\n', b'{"event":"status","message":"t\\u00e9"}\r\n', b'\xff\xfe \xc3(\n',
        b'{"event":"status","message":"\xff"}\n', deep_ok.encode() + b"\n", deep_bad.encode() + b"\n",
        b'{"event":"status","message":"ha', b'lf"}\n',
        b'{"event":"status","message":"dup","message":"later"}\n',
        b'{"event":"status","message":"c done"}\n',
    ]
    c_steps = [{"do": "ready"}] + [{"do": "raw", "hex": l.hex()} for l in c_lines] + [{"do": "serve"}]
    r.package("c", manifest("c"), c_steps)
    r.start()
    r.output("a", "a done")
    r.output("c", "c done")
    status = r.finish()
    expect_steps(r, [{"kind": "starting", "subsystemCount": 3}] + started("a", "b", "c") + [{"kind": "running"},
                 {"kind": "stopping"}] + stopped("c", "b", "a") + [{"kind": "stopped"}], status, 0)
    want_c = ["ready", "hi", "message", "error: X", "error", "error", "S", "starting", "X", "starting", "stopped",
              "whatever", '{"event":7,"message":"m"}', "42", "", '["ready"]', "not json", "t\u00e9",
              "\ufffd\ufffd \ufffd(", "\ufffd", "deep", deep_bad, "half", "later", "c done"]
    check(r.name, "texts of lines that are not routed", r.outputs("c") == want_c,
          "\n got: %r\nwant: %r" % ([t[:80] for t in r.outputs("c")], want_c))
    dropped = [t for t in r.outputs("a") if "dropped" in t]
    check(r.name, "a line over 32 MiB is dropped and said so",
          dropped == [f"output line of {MIB32 + 2} bytes dropped: longer than {MIB32} bytes"], repr(dropped))
    a_in, a_notes = r.received("a")
    b_in, _ = r.received("b")
    b_ids = []
    for l in b_in:
        if isinstance(l, str) and l.startswith('{"event":"message"'):
            b_ids.append(json.loads(l)["id"])
        elif isinstance(l, dict) and l.get("in_len"):
            b_ids.append(("len", l["in_len"]))
    many = [i for i in b_ids if isinstance(i, str) and i.startswith("m") and i[1:].isdigit()]
    check(r.name, "3000 messages at once arrive whole and in order", many == ["m%d" % n for n in range(3000)],
          "%d got" % len(many))
    big = [i for i in b_ids if isinstance(i, tuple)]
    want_big = MIB32 - len(',"target":"b"') + len(',"source":"a"')
    check(r.name, "the 32 MiB line is delivered whole, the one over it not", big == [("len", want_big)], repr(big))
    check(r.name, "b got no message after the one over the bound before 'after'",
          "over" not in b_ids and b_ids[-1:] == ["after"], repr(b_ids[-3:]))
    check(r.name, "c, not messaging, got nothing but the stop line", r.received("c")[0] == ['{"event":"stop"}'],
          repr(r.received("c")[0][:5]))
    # The notice that b left goes on a task of its own: a's stop, which
    # follows at once, may overtake it (queued lines do not outlast a stop).
    notices = [l for l in a_in if isinstance(l, str) and l.startswith('{"event":"subsystem-unavailable"')]
    check(r.name, "a's last line is the stop line; a notice it got names b",
          a_in[-1:] == ['{"event":"stop"}'] and set(notices) <= {'{"event":"subsystem-unavailable","subsystem":"b"}'},
          repr(a_in[-3:]))
    check(r.name, "b's last line is the stop line", b_in[-1:] == ['{"event":"stop"}'], repr(b_in[-2:]))
    check(r.name, "every program ended on its stop line", all("stopping" in r.received(p)[1] for p in "abc"))


def run_misbehaving(base):
    """Optional subsystems that misbehave; the others run on."""
    r = Run("misbehaving", base)
    quick = {"startupTimeoutMs": 400, "stopTimeoutMs": 400}
    r.package("a1-never-ready", manifest("a1-never-ready", **quick), [{"do": "status", "message": "not yet"}, {"do": "serve"}])
    r.package("a2-exits", manifest("a2-exits"), [{"do": "status", "message": "bye"}, {"do": "exit", "code": 3}])
    r.package("a3-ready-on-stderr", manifest("a3-ready-on-stderr", **quick),
              [{"do": "raw", "stream": "stderr", "hex": b'{"event":"ready","subsystem":"a3-ready-on-stderr",'
                                                            b'"protocolVersion":1}\n'.hex()}, {"do": "serve"}])
    # A ready line that is not one, then one in pieces with CR LF.
    r.package("a4-ready-late", manifest("a4-ready-late"), [
        {"do": "raw", "hex": b'{"event":"ready"} x\n["ready"]\n{"event":1}\n  {"event":"rea'.hex()},
        {"do": "raw", "hex": b'dy"}  \r\n'.hex()}, {"do": "ready"}, {"do": "serve"}])
    r.package("a5-not-executable", manifest("a5-not-executable"), [])
    os.chmod(os.path.join(r.root(), "a5-not-executable", "peer"), 0o644)
    r.package("a6-ignores-stop", manifest("a6-ignores-stop", stopTimeoutMs=300),
              [{"do": "pidfile", "path": os.path.join(r.dir, "a6.pid")}, {"do": "sigterm"}, {"do": "ready"},
               {"do": "serve"}], plan={"ignore_stop": True})
    r.package("a7-child-in-group", manifest("a7-child-in-group"),
              [{"do": "child", "pidfile": os.path.join(r.dir, "in-group.pid")}, {"do": "ready"}, {"do": "serve"}])
    r.package("a8-child-left", manifest("a8-child-left"),
              [{"do": "child", "leave": True, "pidfile": os.path.join(r.dir, "left.pid")}, {"do": "ready"}, {"do": "serve"}])
    r.package("a9-flood", manifest("a9-flood"), [{"do": "ready"}, {"do": "flood", "stream": "stdout", "bytes": 8 << 20},
                                                 {"do": "flood", "stream": "stderr", "bytes": 32 << 20},
                                                 {"do": "status", "message": "flooded"}, {"do": "serve"}])
    r.package("a0-talks-first", manifest("a0-talks-first"), [{"do": "flood", "stream": "stdout", "bytes": 2 << 20},
                                                             {"do": "ready"}, {"do": "serve"}])
    r.package("b-twice", manifest("b-twice"), [{"do": "ready"}, {"do": "ready"}, {"do": "status", "message": "twice"},
                                                {"do": "serve"}])
    r.package("c-exits-after-ready", manifest("c-exits-after-ready"),
              [{"do": "ready"}, {"do": "child", "pidfile": os.path.join(r.dir, "orphan.pid")}, {"do": "exit", "code": 0}])
    # Not started again: its end, reported at once, and its stop's report stay as they are.
    r.start(args=("--restarts", "0"))
    r.until(lambda e: e.get("kind") in ("running", "failed"), "the start's end")
    r.until(lambda e: e.get("kind") == "subsystemFailed" and e.get("subsystemId") == "c-exits-after-ready",
            "c's end reported while it runs")
    r.output("a9-flood", "flooded")
    r.output("b-twice", "twice")
    in_group = read_pid(os.path.join(r.dir, "in-group.pid"))
    left = read_pid(os.path.join(r.dir, "left.pid"))
    orphan = read_pid(os.path.join(r.dir, "orphan.pid"))
    status = r.finish()
    failures = {e["subsystemId"]: e["message"] for e in r.steps() if e.get("kind") == "subsystemFailed"}
    pids = {}
    ids = ["a0-talks-first", "a1-never-ready", "a2-exits", "a3-ready-on-stderr", "a4-ready-late", "a5-not-executable",
           "a6-ignores-stop", "a7-child-in-group", "a8-child-left", "a9-flood", "b-twice", "c-exits-after-ready"]
    want = [{"kind": "starting", "subsystemCount": len(ids)}]
    fail = {"a1-never-ready", "a2-exits", "a3-ready-on-stderr", "a5-not-executable"}
    for i in ids:
        want.append({"kind": "subsystemStarting", "subsystemId": i})
        if i in fail:
            want.append({"kind": "subsystemFailed", "subsystemId": i, "message": failures.get(i, "?")})
        else:
            want.append({"kind": "subsystemRunning", "subsystemId": i, "processId": "P"})
    ended = {"kind": "subsystemFailed", "subsystemId": "c-exits-after-ready", "message": failures.get("c-exits-after-ready", "?")}
    want += [{"kind": "running"}, {"kind": "stopping"}, ended]
    want += stopped(*reversed([i for i in ids if i not in fail and i != "c-exits-after-ready"]))
    want += [{"kind": "failed", "message": ended["message"]}, {"kind": "stopped"}]
    expect_steps(r, want, status, 1, drop=[ended])
    check(r.name, "an end while running: reported with its status, the stop reports it failed",
          failures.get("c-exits-after-ready") == "Peer c-exits-after-ready (c-exits-after-ready) exited while running "
          "(exit status 0)", repr(failures.get("c-exits-after-ready")))
    # Each failure names the subsystem and what happened, with its own last word if it said one.
    check(r.name, "never ready: the readiness error",
          failures.get("a1-never-ready") == "Peer a1-never-ready (a1-never-ready) did not become ready within 400 ms",
          repr(failures))
    check(r.name, "exits first: exited before ready",
          failures.get("a2-exits") == "Peer a2-exits (a2-exits) exited before it was ready (exit status 3)", repr(failures))
    check(r.name, "ready on standard error does not count, and is its last word",
          failures.get("a3-ready-on-stderr", "").startswith(
              'Peer a3-ready-on-stderr (a3-ready-on-stderr) did not become ready within 400 ms: {"event":"ready"'),
          repr(failures))
    check(r.name, "a program that cannot run: the system's error",
          failures.get("a5-not-executable", "").startswith(
              "Peer a5-not-executable (a5-not-executable) could not be started (Permission denied"), repr(failures))
    check(r.name, "never ready: the stop line after the budget", r.received("a1-never-ready")[0] == ['{"event":"stop"}'],
          repr(r.received("a1-never-ready")))
    check(r.name, "output before the ready line is shown", "not yet" in r.outputs("a1-never-ready") and
          "bye" in r.outputs("a2-exits"))
    check(r.name, "a ready line twice: both shown", r.outputs("b-twice")[:2] == ["ready", "ready"], repr(r.outputs("b-twice")))
    check(r.name, "the lines that are not ready lines are shown", r.outputs("a4-ready-late")[:4] ==
          ['{"event":"ready"} x', '["ready"]', '{"event":1}', "ready"], repr(r.outputs("a4-ready-late")))
    flood = r.outputs("a9-flood")
    check(r.name, "a flood of standard output shown line by line",
          flood.count("f" * 999) == -(-(8 << 20) // 1000) and flood[-1:] == ["flooded"], str(len(flood)))
    talk = r.outputs("a0-talks-first")
    check(r.name, "much output before the ready line: ready, every line shown",
          talk.count("f" * 999) == -(-(2 << 20) // 1000) and talk[-1:] == ["ready"], str(len(talk)))
    a6_in, a6_notes = r.received("a6-ignores-stop")
    check(r.name, "a stop ignored: the stop line came", a6_in == ['{"event":"stop"}'] and "stop ignored" in a6_notes,
          repr((a6_in, a6_notes)))
    a6 = read_pid(os.path.join(r.dir, "a6.pid"))
    check(r.name, "a stop ignored: killed after its budget", a6 is not None and wait_gone(a6), f"pid {a6}")
    check(r.name, "a stop ignored: no SIGTERM before the kill (the README's sequence)", "SIGTERM" not in a6_notes,
          repr(a6_notes))
    check(r.name, "a child in the subsystem's group ends with it", in_group is not None and wait_gone(in_group),
          f"pid {in_group} alive")
    check(r.name, "a child left behind in the group of a subsystem that exited ends with it",
          orphan is not None and wait_gone(orphan), f"pid {orphan} alive")
    check(r.name, "a child that left the group is not ended (a documented limit)", left is not None and alive(left))
    for pid in (in_group, left, orphan):
        if pid and alive(pid):
            os.kill(pid, signal.SIGKILL)


def run_required_failure(base):
    """A required subsystem that never gets ready stops those started, in reverse order."""
    r = Run("required", base)
    r.package("x1", manifest("x1", messaging=True), [{"do": "ready"}, {"do": "serve"}])
    r.package("x2", manifest("x2"), [{"do": "ready"}, {"do": "serve"}])
    r.package("x3", manifest("x3", required=True, startupTimeoutMs=300, stopTimeoutMs=300),
              [{"do": "pidfile", "path": os.path.join(r.dir, "x3.pid")}, {"do": "hang"}], plan={"no_reader": True})
    r.package("x4", manifest("x4"), [{"do": "ready"}, {"do": "serve"}])
    r.start()
    status = r.finish(stop=False)
    failures = [e["message"] for e in r.steps() if e.get("kind") in ("subsystemFailed", "failed")]
    message = failures[0] if failures else "?"
    expect_steps(r, [{"kind": "starting", "subsystemCount": 4}] + started("x1", "x2") +
                 [{"kind": "subsystemStarting", "subsystemId": "x3"},
                  {"kind": "subsystemFailed", "subsystemId": "x3", "message": message}, {"kind": "stopping"}] +
                 stopped("x2", "x1") + [{"kind": "stopped"}, {"kind": "failed", "message": message}], status, 1)
    check(r.name, "the failure's message", message == "Peer x3 (x3) did not become ready within 300 ms", message)
    check(r.name, "x4 never started", not os.path.exists(r.log_path("x4")))
    x3 = read_pid(os.path.join(r.dir, "x3.pid"))
    check(r.name, "x3, never ready and reading nothing, is killed after its stop budget",
          x3 is not None and wait_gone(x3), f"pid {x3}")


def run_crash_and_stalls(base):
    """A subsystem that crashes while another messages it; one whose input is closed; one that reads nothing."""
    r = Run("crash", base)
    a_steps = [
        {"do": "ready"},
        {"do": "wait", "line": delivered("hello", {}, "b")},
        {"do": "wait", "line": delivered("closed", {}, "s")},
        {"do": "many", "target": "b", "count": 5000},
        {"do": "wait", "line": '{"event":"subsystem-unavailable","subsystem":"b"}'},
        {"do": "message", "target": "b", "id": "late", "payload": 1},
        {"do": "wait", "line": message_error("late", "b")},
        {"do": "message", "target": "s", "id": "to-closed", "payload": 1},
        {"do": "wait", "line": '{"event":"subsystem-unavailable","subsystem":"s"}'},
        {"do": "message", "target": "s", "id": "after-closed", "payload": 1},
        {"do": "wait", "line": message_error("after-closed", "s")},
        {"do": "status", "message": "a done"},
        {"do": "serve"},
    ]
    r.package("a", manifest("a", messaging=True), a_steps)
    r.package("b", manifest("b", messaging=True), [
        {"do": "ready"}, {"do": "line", "obj": msg("a", "hello", {})},
        {"do": "wait", "line": '{"event":"message","id":"m100",', "prefix": True}, {"do": "crash"}])
    r.package("s", manifest("s", messaging=True, stopTimeoutMs=300), [
        {"do": "ready"}, {"do": "close_stdin"}, {"do": "line", "obj": msg("a", "closed", {})}, {"do": "hang"}],
        plan={"no_reader": True})
    # b's crash, and s ended for the input it closed, are reported at once;
    # not started again, the stop reports them failed.
    r.start(args=("--restarts", "0"))
    r.output("a", "a done")
    for i in "bs":
        r.until(lambda e: e.get("kind") == "subsystemFailed" and e.get("subsystemId") == i, i + "'s end reported")
    status = r.finish()
    ends = {e["subsystemId"]: e for e in r.steps() if e.get("kind") == "subsystemFailed"}
    b_end, s_end = ends.get("b", {}), ends.get("s", {})
    expect_steps(r, [{"kind": "starting", "subsystemCount": 3}] + started("a", "b", "s") + [{"kind": "running"},
                 {"kind": "stopping"}, s_end, b_end] + stopped("a") +
                 [{"kind": "failed", "message": s_end.get("message")}, {"kind": "stopped"}], status, 1, drop=[b_end, s_end])
    check(r.name, "the crash's report names b and its signal",
          re.fullmatch(r"Peer b \(b\) exited while running \(signal \d+\)(: .*)?", b_end.get("message", "")), repr(b_end))
    check(r.name, "s, its input closed, ended after its stop budget",
          s_end.get("message") == "Peer s (s) exited while running (signal 9)", repr(s_end))
    a_in, _ = r.received("a")
    answered = [json.loads(l)["id"] for l in a_in if l.startswith('{"event":"message-error"')]
    many = [int(i[1:]) for i in answered if i.startswith("m")]
    check(r.name, "messages to the crashed subsystem are answered in order, none twice",
          many == sorted(set(many)) and "late" in answered and answered[-1:] == ["after-closed"], repr(answered[-5:]))
    check(r.name, "a is told b and s left", '{"event":"subsystem-unavailable","subsystem":"b"}' in a_in and
          '{"event":"subsystem-unavailable","subsystem":"s"}' in a_in)


def run_stalled_target(base):
    """A target that reads nothing: its sender gets message-error once the delivery budget has passed."""
    r = Run("stalled", base)
    # Lines of 300 KiB are delivered one by one: the target's pipe, its
    # writer's batch and its 32 queue places fill with about 40 of them.
    r.package("a", manifest("a", messaging=True), [
        {"do": "ready"}, {"do": "wait", "line": delivered("hello", {}, "n")},
        {"do": "background", "steps": [{"do": "big", "target": "n", "id": "s%d" % k, "size": 300 << 10} for k in range(60)]},
        {"do": "wait", "line": '{"event":"message-error","id":"s', "prefix": True},
        {"do": "note", "note": "answered"}, {"do": "serve"}])
    r.package("n", manifest("n", messaging=True, stopTimeoutMs=300), [
        {"do": "ready"}, {"do": "line", "obj": msg("a", "hello", {})}, {"do": "hang"}], plan={"no_reader": True})
    r.start()
    r.until(lambda e: e.get("kind") == "running", "running")
    # a's output is held back behind its router, which waits for the target:
    # a says it was answered in its log.
    for _ in range(int(HANG * 50)):
        if "answered" in r.received("a")[1]:
            break
        time.sleep(0.02)
    check(r.name, "a message the target does not take is answered", "answered" in r.received("a")[1])
    status = r.finish()
    expect_steps(r, [{"kind": "starting", "subsystemCount": 2}] + started("a", "n") + [{"kind": "running"},
                 {"kind": "stopping"}] + stopped("n", "a") + [{"kind": "stopped"}], status, 0)
    a_in, _ = r.received("a")
    errors = [json.loads(l)["id"] for l in a_in if l.startswith('{"event":"message-error"')]
    check(r.name, "answers in order, none twice", errors == sorted(set(errors), key=lambda i: int(i[1:])), repr(errors))


def drained_lines(run):
    return sorted(l for l in run.stderr.splitlines() if l.startswith("supervisor-harness: drained "))


def run_drain(base):
    """Subsystems that opted in to the drain, answering well and badly."""
    r = Run("drain", base)
    upper = "{" + "0123ABCD-89AB-4CDE-8F01-23456789ABCD" + "}"

    def opted(id_, ms=3000, **more):
        return manifest(id_, drainBeforeApplications=True, drainTimeoutMs=ms, **more)

    r.package("d1", opted("d1"), [{"do": "ready", "instanceId": upper}, {"do": "serve"}],
              plan={"drain": "ack", "receipts": [True, False]})
    r.package("d2", opted("d2", 300), [{"do": "ready"}, {"do": "serve"}], plan={"drain": "silent"})
    r.package("d3", opted("d3", 300), [{"do": "line", "obj": {"event": "ready"}}, {"do": "serve"}], plan={"drain": "ack"})
    r.package("d4", opted("d4", 300), [{"do": "ready", "without": ["instanceId"]}, {"do": "serve"}], plan={"drain": "ack"})
    r.package("d5", opted("d5"), [{"do": "ready"}, {"do": "serve"}], plan={"drain": "replayed"})
    r.package("d6", manifest("d6", drainTimeoutMs=5000), [{"do": "ready"}, {"do": "serve"}], plan={"drain": "ack"})
    r.package("d7", opted("d7", 18446744073709551615), [{"do": "ready"}, {"do": "serve"}], plan={"drain": "ack"})
    r.package("d8", opted("d8", 10 ** 12), [{"do": "ready"}, {"do": "serve"}], plan={"drain": "ack"})
    r.start()
    r.until(lambda e: e.get("kind") == "running", "running")
    status = r.finish(stop="sigterm")
    ids = ["d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8"]
    expect_steps(r, [{"kind": "starting", "subsystemCount": 8}] + started(*ids) + [{"kind": "running"},
                 {"kind": "stopping"}] + stopped(*reversed(ids)) + [{"kind": "stopped"}], status, 0)
    want = sorted("supervisor-harness: drained " + l for l in [
        "d1: acknowledged receipts=2 unverified=1 verified=false",
        "d2: deadline-exceeded receipts=0 unverified=0 verified=false",
        "d3: missing-generation receipts=0 unverified=0 verified=false",
        "d4: process-ended receipts=0 unverified=0 verified=false",
        "d5: invalid-evidence receipts=0 unverified=0 verified=false",
        "d7: invalid-deadline receipts=0 unverified=0 verified=false",
        "d8: acknowledged receipts=0 unverified=0 verified=true",
    ])
    check(r.name, "drain outcomes", drained_lines(r) == want, "\n got: %s\nwant: %s" % (drained_lines(r), want))
    d1_in, _ = r.received("d1")
    drains = [json.loads(l) for l in d1_in if l.startswith('{"event":"drain"')]
    ok = len(drains) == 1 and list(drains[0]) == ["event", "id", "instanceId"] and \
        drains[0]["instanceId"] == upper[1:-1].lower() and re.fullmatch(
            r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", drains[0]["id"])
    check(r.name, "the drain request's shape", ok, repr(d1_in))
    check(r.name, "d6, not opted in, got no drain request", not any(l.startswith('{"event":"drain"')
                                                                     for l in r.received("d6")[0]))


def run_placeholders(base):
    """The placeholders, the working folder, the environment; user packages beside built-in ones."""
    r = Run("placeholders", base)
    real = os.path.join(r.dir, "real-resources")
    os.rename(r.resource, real)
    os.symlink(real, r.resource)
    args = ["${resourceDir}", "${packageDir}", "${hostDir}", "${RESOURCEDIR}", "${exeSuffix}", "$" + "{packageDir",
            "x${packageDir}${packageDir}y"]
    env = {"Z_VAR": "${packageDir}/z", "A_VAR": "${hostDir}:${resourceDir}", "${hostDir}": "name kept"}
    report = [{"do": "report", "env": ["Z_VAR", "A_VAR", "${hostDir}", "YVO_ACCESS_TOKEN"]}, {"do": "ready"}, {"do": "serve"}]
    r.package("p", manifest("p", executable="./bin/peer${exeSuffix}", arguments=args, environment=env), report,
              program="bin/peer")
    r.package("h", manifest("h", startupTimeoutMs=18446744073709551615, stopTimeoutMs=18446744073709551615),
              [{"do": "ready"}, {"do": "serve"}])
    r.package("p-user", manifest("p"), [{"do": "ready"}, {"do": "serve"}], user=True)
    r.package("u", manifest("u"), [{"do": "ready"}, {"do": "serve"}], user=True)
    r.package("q", manifest("q", enabled=False), [{"do": "ready"}, {"do": "serve"}])
    r.package("q-user", manifest("q"), [{"do": "ready"}, {"do": "serve"}], user=True)
    r.start(extra_env={"YVO_SUBSYSTEM_RESOURCE_DIR": "/placeholder/resources"})
    r.until(lambda e: e.get("kind") in ("running", "failed"), "running")
    status = r.finish(stop="end")
    expect_steps(r, [{"kind": "starting", "subsystemCount": 3}] + started("h", "p", "u") + [{"kind": "running"},
                 {"kind": "stopping"}] + stopped("u", "p", "h") + [{"kind": "stopped"}], status, 0)
    check(r.name, "the user's package with a built-in id is left aside", not os.path.exists(r.log_path("p-user")))
    check(r.name, "a disabled built-in package hides the user's", not os.path.exists(r.log_path("q-user")))
    notes = r.received("p")[1]
    seen = notes[0] if notes and isinstance(notes[0], dict) else {}
    package = os.path.join(real, "resources", "subsystems", "p")
    host = os.path.dirname(HARNESS)
    pr = "/placeholder/resources"
    check(r.name, "arguments with their placeholders", seen.get("argv") == [
        pr, package, host, "${RESOURCEDIR}", "${exeSuffix}", "${packageDir", "x" + package + package + "y"], repr(seen))
    check(r.name, "the working folder is the canonical package folder", seen.get("cwd") == package, repr(seen))
    e = seen.get("env", {})
    check(r.name, "environment values with their placeholders, names as written",
          e.get("Z_VAR") == package + "/z" and e.get("A_VAR") == host + ":" + pr and e.get("${hostDir}") == "name kept",
          repr(e))
    check(r.name, "the access token", re.fullmatch(r"[0-9a-f]{64}", e.get("YVO_ACCESS_TOKEN") or ""), repr(e))
    check(r.name, "huge budgets: the program gets to run and stops on its line",
          "stopping" in r.received("h")[1], repr(r.received("h")))


# ---- Manifests and packages as users make them ----

READY = [{"do": "ready"}, {"do": "serve"}]


def raw(text):
    return text.encode() if isinstance(text, str) else text


BASE_MANIFEST = '"name":"N","version":"1","protocolVersion":1,"executable":"./peer"'

# (name, packages, want). A package: (folder, manifest or raw bytes, options);
# options: "user" (the user root), "setup" (a function of the package's
# path, run after it is written), "program" (False: no program). `want`:
# ("error", exact text or a compiled pattern) for a discovery that fails,
# ("ids", [...]) for the subsystems that start.
READING = "the manifest's path and the reader's text"


def reading_cases():
    cases = []
    wrong = [
        ("id", 5), ("name", None), ("version", 1), ("protocolVersion", "1"), ("protocolVersion", -1),
        ("protocolVersion", 1.5), ("protocolVersion", 4294967296), ("executable", 5), ("enabled", "yes"),
        ("required", 1), ("messaging", None), ("drainBeforeApplications", "true"), ("drainTimeoutMs", -1),
        ("drainTimeoutMs", 1.5), ("drainTimeoutMs", 18446744073709551616), ("arguments", "x"), ("arguments", [1]),
        ("environment", []), ("environment", {"A": 1}), ("startupTimeoutMs", None), ("stopTimeoutMs", -1),
        ("stopTimeoutMs", 1.5), ("startupTimeoutMs", 18446744073709551616),
    ]
    for key, value in wrong:
        m = manifest("m")  # optional: a built-in manifest that cannot be read says nothing of itself, and aborts
        m[key] = value
        cases.append((f"{key}={json.dumps(value)}", [("m", m, {})], ("error", READING)))
    for key in ("id", "name", "version", "protocolVersion", "executable"):
        m = manifest("m")
        del m[key]
        cases.append((f"without {key}", [("m", m, {})], ("error", READING)))
    texts = [
        ("a key twice", '{"id":"m","id":"n",' + BASE_MANIFEST + "}"),
        ("text after the object", '{"id":"m",' + BASE_MANIFEST + "} x"),
        ("a byte-order mark", "\ufeff" + '{"id":"m",' + BASE_MANIFEST + "}"),
        ("an exponent", '{"id":"m","name":"N","version":"1","protocolVersion":1e0,"executable":"./peer"}'),
        ("four positions", '["m","N","1",1]'),
        ("not JSON", "{id: m}"),
        ("a string", '"m"'),
        ("not UTF-8", b'{"id":"m","name":"\xff",' + BASE_MANIFEST[len('"name":"N",'):].encode() + b"}"),
    ]
    for name, text in texts:
        cases.append((name, [("m", raw(text), {})], ("error", READING)))
    return cases


def check_cases(path_of):
    """Failures of the checks after reading; `path_of(folder)` is a package's folder."""
    cases = []
    # A package that fails a check is left out unless it is required; the others start.
    for bad in ("", "a b", "a/b", "\u00e9", "a\u0000"):
        cases.append((f"id {bad!r}, required", [("m", manifest(bad, required=True), {}), ("ok", manifest("ok"), {})],
                      ("error", "Invalid subsystem id in " + os.path.join(path_of("m"), "quovanta.subsystem.json"))))
        cases.append((f"id {bad!r}, optional", [("m", manifest(bad), {}), ("ok", manifest("ok"), {})], ("ids", ["ok"])))
    cases.append(("an id twice in one root, both disabled",
                  [("m1", manifest("m", enabled=False), {}), ("m2", manifest("m", enabled=False), {}),
                   ("ok", manifest("ok"), {})], ("ids", ["ok"])))
    cases.append(("an id twice in one root, one required",
                  [("m1", manifest("m", required=True), {}), ("m2", manifest("m"), {}), ("ok", manifest("ok"), {})],
                  ("error", "Duplicate subsystem id: m")))
    manifest_0666 = lambda p: os.chmod(os.path.join(p, "quovanta.subsystem.json"), 0o666)
    cases.append(("a manifest others may write, optional", [("m", manifest("m"), {"setup": manifest_0666}),
                                                            ("ok", manifest("ok"), {})], ("ids", ["ok"])))
    cases.append(("a manifest others may write, required", [("m", manifest("m", required=True), {"setup": manifest_0666}),
                                                            ("ok", manifest("ok"), {})],
                  ("error", os.path.join(path_of("m"), "quovanta.subsystem.json") + ": writable by other users")))
    cases.append(("a malformed manifest of the user's, beside the built-in ones",
                  [("m", raw("{id: m}"), {"user": True}), ("ok", manifest("ok"), {})], ("ids", ["ok"])))
    required = [
        ("protocol 2", {"protocolVersion": 2}, "Unsupported subsystem protocol: 2"),
        ("protocol 0", {"protocolVersion": 0}, "Unsupported subsystem protocol: 0"),
        ("start budget 0", {"startupTimeoutMs": 0}, "Subsystem lifecycle deadlines must be positive"),
        ("stop budget 0", {"stopTimeoutMs": 0}, "Subsystem lifecycle deadlines must be positive"),
        ("drain without a budget", {"drainBeforeApplications": True}, "Opt-in subsystem drain requires a positive drainTimeoutMs"),
        ("drain budget null", {"drainBeforeApplications": True, "drainTimeoutMs": None},
         "Opt-in subsystem drain requires a positive drainTimeoutMs"),
        ("drain budget 0", {"drainBeforeApplications": True, "drainTimeoutMs": 0},
         "Opt-in subsystem drain requires a positive drainTimeoutMs"),
        ("program through ..", {"executable": "bin/../peer"}, "Subsystem executable must be inside its package"),
        ("program absolute", {"executable": "/bin/sh"}, "Subsystem executable must be inside its package"),
        ("program above", {"executable": "../peer"}, "Subsystem executable must be inside its package"),
        ("program empty", {"executable": ""}, "Subsystem executable escapes its package or is not a file"),
        ("program missing", {"executable": "./nope"}, os.path.join(path_of("m"), "./nope") + ": No such file or directory (os error 2)"),
        ("program a folder", {"executable": "./dir"}, "Subsystem executable escapes its package or is not a file"),
        ("program a link out of the package", {"executable": "./out"}, "Subsystem executable escapes its package or is not a file"),
    ]

    def setup(path):
        os.makedirs(os.path.join(path, "dir"), exist_ok=True)
        outside = os.path.join(os.path.dirname(os.path.dirname(path)), "outside-program")
        shutil.copy(os.path.join(path, "peer"), outside)
        if not os.path.lexists(os.path.join(path, "out")):
            os.symlink(outside, os.path.join(path, "out"))

    for name, more, message in required:
        m = manifest("m", required=True)
        m.update(more)
        cases.append((name + ", required", [("m", m, {"setup": setup}), ("ok", manifest("ok"), {})], ("error", message)))
        m = dict(m, required=False)
        cases.append((name + ", optional", [("m", m, {"setup": setup}), ("ok", manifest("ok"), {})], ("ids", ["ok"])))
    modes = [
        ("program writable by its group", lambda p: os.chmod(os.path.join(p, "peer"), 0o775),
         os.path.join(path_of("m"), "peer") + ": writable by other users"),
        ("program writable by others", lambda p: os.chmod(os.path.join(p, "peer"), 0o757),
         os.path.join(path_of("m"), "peer") + ": writable by other users"),
        ("package writable by others", lambda p: os.chmod(p, 0o777), path_of("m") + ": writable by other users"),
    ]
    if os.geteuid() == 0:
        modes += [
            ("program not the user's", lambda p: os.chown(os.path.join(p, "peer"), 65534, 65534),
             os.path.join(path_of("m"), "peer") + ": not owned by the current user"),
            ("package not the user's", lambda p: os.chown(p, 65534, 65534), path_of("m") + ": not owned by the current user"),
        ]
    for name, change, message in modes:
        cases.append((name + ", required", [("m", manifest("m", required=True), {"setup": change}),
                                            ("ok", manifest("ok"), {})], ("error", message)))
        cases.append((name + ", optional", [("m", manifest("m"), {"setup": change}), ("ok", manifest("ok"), {})],
                      ("ids", ["ok"])))
    return cases


def accepted_cases():
    return [
        ("keys outside the set, white space after, build", [
            ("m", raw('{"id":"m",' + BASE_MANIFEST + ',"extra":{"x":[1,{"y":null}]},"build":{"any":1},'
                      '"drainTimeoutMs":null,"required":false}\n\t '), {})], ("ids", ["m"])),
        ("build null, drain budget without the opt-in", [
            ("m", manifest("m", build=None, drainTimeoutMs=5000), {})], ("ids", ["m"])),
        ("the array form", [("m", raw('["m","N","1",1,"./peer"]'), {}),
                            ("n", raw('["n","N","1",1,"./peer",false]'), {})], ("ids", ["m"])),
        ("ids in byte order, every character allowed", [
            ("z", manifest("alpha"), {}), ("y", manifest("Zeta"), {}), ("x", manifest("a.b-c_D9"), {}),
            ("w", manifest("0"), {})], ("ids", ["0", "Zeta", "a.b-c_D9", "alpha"])),
        ("a file and a folder that are no packages", [
            ("m", manifest("m"), {}), ("f", None, {"setup": lambda p: (os.rmdir(p), open(p, "w").close())}),
            ("g", None, {"setup": lambda p: os.makedirs(os.path.join(p, "quovanta.subsystem.json"))})], ("ids", ["m"])),
        ("the program named with the suffix placeholder", [
            ("m", manifest("m", executable="./peer${exeSuffix}"), {})], ("ids", ["m"])),
        ("a link inside the package", [
            ("m", manifest("m", executable="./in"), {"setup": lambda p: os.symlink("peer", os.path.join(p, "in"))})],
         ("ids", ["m"])),
        ("a user package with a built-in id, one of its own", [
            ("m", manifest("m"), {}), ("m-user", manifest("m", protocolVersion=2, required=True), {"user": True}),
            ("u", manifest("u"), {"user": True})], ("ids", ["m", "u"])),
        ("a root others may write", [("m", manifest("m"), {})], ("root-writable", None)),
    ]


def run_discovery_case(base, index, case):
    name, packages, want = case
    r = Run("manifest%d" % index, base)
    for folder, m, opts in packages:
        path = os.path.join(r.root(opts.get("user")), folder)
        if m is None:
            os.makedirs(path)
        elif isinstance(m, bytes):
            r.package(folder, None, READY, user=opts.get("user"), raw_manifest=m)
        else:
            r.package(folder, m, READY if opts.get("program", True) else None, user=opts.get("user"))
        if opts.get("setup"):
            opts["setup"](path)
    kind, expected = want
    if kind == "root-writable":
        os.chmod(r.root(), 0o777)
        kind, expected = "error", r.root() + ": writable by other users"
    r.start()
    if kind == "ids":
        r.until(lambda e: e.get("kind") in ("running", "failed"), "running")
    status = r.finish()
    label = f"{name}: "
    if kind == "error":
        lines = r.stderr.strip().splitlines()
        text = lines[0][len("supervisor-harness: "):] if lines and lines[0].startswith("supervisor-harness: ") else None
        if expected is READING:
            folder = packages[0][0]
            ok = text is not None and text.startswith(os.path.join(r.root(), folder, "quovanta.subsystem.json") + ": ") and \
                len(text) > len(os.path.join(r.root(), folder, "quovanta.subsystem.json") + ": ")
        else:
            ok = text == expected.replace("@ROOT@", r.root())
        check(r.name, label + "discovery fails with its message", ok and status == 1 and not r.events,
              f"status {status}, stderr {r.stderr!r}, events {len(r.events)}, want {expected if expected is not READING else 'the manifest path and the reader text'}")
    else:
        starting = [e for e, _ in r.events if e.get("kind") == "subsystemStarting"]
        got = [e["subsystemId"] for e in starting]
        count = [e["subsystemCount"] for e, _ in r.events if e.get("kind") == "starting"]
        ok = got == expected and count == [len(expected)] and status == 0 and \
            [e["subsystemId"] for e in r.steps() if e.get("kind") == "subsystemRunning"] == expected
        check(r.name, label + "the subsystems registered and started", ok,
              f"got {got}, count {count}, status {status}, stderr {r.stderr[-500:]!r}")
    shutil.rmtree(r.dir, ignore_errors=True)


def run_manifests(base):
    # The messages that name a path name it below "@ROOT@", which each case's
    # run replaces with its own resource root.
    cases = reading_cases() + check_cases(lambda folder: os.path.join("@ROOT@", folder)) + accepted_cases()
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        for f in [pool.submit(run_discovery_case, base, i, case) for i, case in enumerate(cases)]:
            f.result()


def run_first_start(base):
    """A user's first start, under the umask 002 of a user with a group of their own."""
    r = Run("first-start", base)
    r.data = os.path.join(r.dir, "fresh-data")
    r.package("m", manifest("m"), READY)
    r.start(umask=0o002)
    r.until(lambda e: e.get("kind") in ("running", "failed"), "running")
    status = r.finish()
    expect_steps(r, [{"kind": "starting", "subsystemCount": 1}] + started("m") + [{"kind": "running"},
                 {"kind": "stopping"}] + stopped("m") + [{"kind": "stopped"}], status, 0)
    root = os.path.join(r.data, "Quovanta", "subsystems")
    check(r.name, "the user root it made is the user's to write alone",
          os.path.isdir(root) and os.stat(root).st_mode & 0o022 == 0)


def run_signal_during_start(base):
    """SIGTERM while a subsystem starts: the start ends, then the stop."""
    r = Run("sigterm-in-start", base)
    go = os.path.join(r.dir, "go")
    r.package("a", manifest("a"), READY)
    r.package("b", manifest("b"), [{"do": "wait_file", "path": go}, {"do": "ready"}, {"do": "serve"}])
    r.start()
    r.until(lambda e: e == {"kind": "subsystemStarting", "subsystemId": "b"}, "b's start")
    r.proc.send_signal(signal.SIGTERM)
    open(go, "w").close()
    status = r.finish(stop=False)
    expect_steps(r, [{"kind": "starting", "subsystemCount": 2}] + started("a", "b") + [{"kind": "running"},
                 {"kind": "stopping"}] + stopped("b", "a") + [{"kind": "stopped"}], status, 0)


def main():
    global HARNESS
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", required=True)
    parser.add_argument("--only")
    args = parser.parse_args()
    HARNESS = os.path.abspath(args.harness)
    base = tempfile.mkdtemp(prefix="supervisor-peer-")
    os.chmod(base, 0o755)
    runs = [run_routing, run_misbehaving, run_required_failure, run_crash_and_stalls, run_stalled_target, run_drain,
            run_placeholders, run_manifests, run_first_start, run_signal_during_start]
    if args.only:
        runs = [f for f in runs if args.only in f.__name__]
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            for future in [pool.submit(f, base) for f in runs]:
                try:
                    future.result()
                except Exception as e:  # a check that could not run is a failed one
                    import traceback
                    check("run", "completes", False, traceback.format_exc())
    finally:
        if os.environ.get("SUPERVISOR_CHECK_KEEP") == "1":
            print("kept " + base, flush=True)
        else:
            shutil.rmtree(base, ignore_errors=True)
    print(f"{passed} passed, {failed} failed", flush=True)
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
