#!/usr/bin/env python3
"""kestrune as its peers meet it, written from the wire's description and
not through the project's code (standard library only):

- the supervisor: this script starts kestrune with piped standard streams,
  reads its lifecycle lines and routes agent pages to it as "message" lines
  (open, frame, close), as the environment manager's relay does;
- the agent page: the texts of the routed frames, both ways;
- the agent app server: kestrune_app_server.py, started by kestrune through
  CODEX_APP_SERVER_BIN, hands every line kestrune writes to this script and
  writes what this script tells it, so the app server's side of the JSON-RPC
  exchange (and every way it misbehaves) is played here;
- the session folder: read with tomllib and json, its modes with os.stat.

  kestrune_peer_check.py --kestrune BIN --package DIR --scratch DIR

Every wait has a budget (KESTRUNE_CHECK_BUDGET_S, 30 s by default) that a
working kestrune never reaches. Prints "FAIL section: what" for every failed
check and "N passed, M failed" at the end; KESTRUNE_CHECK_TRACE=1 prints every
check.
"""
import argparse
import collections
import json
import os
import queue
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
import tomllib

BUDGET = float(os.environ.get("KESTRUNE_CHECK_BUDGET_S", "30"))
TRACE = os.environ.get("KESTRUNE_CHECK_TRACE") == "1"
KEY = "sk-peer-check-5f1e2d3c4b5a69788796a5b4"
COOKIE_VALUE = "peer-cookie-77ab19"
# The key each session folder holds (by folder name), once the page changed it.
KEYS = {}

passed = 0
failed = 0
section = "start"


def check(name, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
        if TRACE:
            print(f"ok {section}: {name}", flush=True)
    else:
        failed += 1
        print(f"FAIL {section}: {name} {detail}"[:2000], flush=True)
    return ok


def compact(v):
    return json.dumps(v, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


class Timeout(Exception):
    pass


# ---------------------------------------------------------------------------
# The app servers kestrune starts: each connects to our socket.

class AppServer:
    def __init__(self, conn):
        self.conn = conn
        self.items = queue.Queue()
        self.lock = threading.Lock()
        reader = conn.makefile("rb")
        first = reader.readline()
        self.hello = json.loads(first)["hello"] if first else None
        threading.Thread(target=self._read, args=(reader,), daemon=True).start()

    def _read(self, reader):
        for raw in reader:
            self.items.put(json.loads(raw))
        self.items.put({"gone": True})

    def do(self, **cmd):
        with self.lock:
            try:
                self.conn.sendall((json.dumps(cmd) + "\n").encode())
            except OSError:
                pass

    def out(self, message):
        self.do(out=message if isinstance(message, str) else compact(message))

    def item(self, budget=None):
        try:
            return self.items.get(timeout=budget or BUDGET)
        except queue.Empty:
            raise Timeout("app server item")

    def next_in(self, budget=None):
        """The next line kestrune wrote to the app server, parsed."""
        while True:
            it = self.item(budget)
            if "in" in it:
                try:
                    return json.loads(it["in"])
                except ValueError:
                    return {"<not json>": it["in"]}
            if "in_bytes" in it:
                return {"<not utf-8>": it["in_bytes"]}
            if "eof" in it or "gone" in it:
                return {"<eof>": True}

    def sync(self):
        self.do(ping=1)
        while True:
            it = self.item()
            if "pong" in it:
                return
            if "in" in it or "in_bytes" in it or "eof" in it:
                self.items.put(it)  # keep for later (rare)
                raise Timeout("app server input while syncing: " + str(it)[:200])

    def group_gone(self, budget=None):
        """No living process is left in the app server's process group
        (zombies waiting for a reaper other than kestrune do not count)."""
        pgid = self.hello["pgid"]
        end = time.monotonic() + (budget or BUDGET)
        while time.monotonic() < end:
            if not group_members(pgid):
                return True
            time.sleep(0.02)
        return False


def group_members(pgid):
    living = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] not in ("Z", "X"):
            living.append(int(name))
    return living


class AppServers:
    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(16)
        self.started = queue.Queue()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=lambda c=conn: self.started.put(AppServer(c)), daemon=True).start()

    def next(self, budget=None):
        try:
            return self.started.get(timeout=budget or BUDGET)
        except queue.Empty:
            raise Timeout("no app server started")


# ---------------------------------------------------------------------------
# kestrune, with this script as its supervisor and as the relay of pages.

class Kestrune:
    def __init__(self, args, env, log_path):
        self.log_path = log_path
        self.log = open(log_path, "ab")
        # With a umask that takes nothing away: the modes are kestrune's own.
        self.proc = subprocess.Popen([args.kestrune, "--resource-dir", args.package], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, env=env, umask=0)
        self.lines = queue.Queue()
        self.raw_lines = []
        self.routed = collections.defaultdict(collections.deque)
        self.others = collections.deque()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(raw)
        self.lines.put(None)

    def send(self, obj):
        data = obj if isinstance(obj, bytes) else (compact(obj) + "\n").encode()
        try:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()
        except OSError:
            pass

    def _pump(self, budget):
        try:
            raw = self.lines.get(timeout=budget)
        except queue.Empty:
            raise Timeout("kestrune line")
        if raw is None:
            self.lines.put(None)
            raise Timeout("kestrune output ended")
        self.raw_lines.append(raw)
        text = raw.decode("utf-8")
        v = json.loads(text)
        check_canonical(text, v)
        if v.get("event") == "message":
            self.routed[v["id"]].append(v)
        else:
            self.others.append(v)

    def event(self, budget=None):
        """The next line that is no routed message."""
        end = time.monotonic() + (budget or BUDGET)
        while not self.others:
            self._pump(max(0.01, end - time.monotonic()))
        return self.others.popleft()

    def routed_message(self, rid, budget=None):
        end = time.monotonic() + (budget or BUDGET)
        while not self.routed[rid]:
            self._pump(max(0.01, end - time.monotonic()))
        return self.routed[rid].popleft()

    # The relay's side of a page connection.
    def open(self, rid, context):
        self.send({"event": "message", "source": "yvo", "id": rid, "payload": {"action": "open", "context": context}})

    def text(self, rid, data):
        self.send({"event": "message", "source": "yvo", "id": rid, "payload": {"action": "frame", "frame": {"kind": "text", "data": data}}})

    def frame(self, rid, kind, data=None):
        frame = {"kind": kind}
        if data is not None:
            frame["data"] = data
        self.send({"event": "message", "source": "yvo", "id": rid, "payload": {"action": "frame", "frame": frame}})

    def close(self, rid):
        self.send({"event": "message", "source": "yvo", "id": rid, "payload": {"action": "close"}})

    def stop(self):
        self.send({"event": "stop"})

    def wait(self, budget=None):
        try:
            return self.proc.wait(timeout=budget or BUDGET)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return None

    def log_text(self):
        self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")


def check_canonical(text, v):
    # Every protocol line: one compact JSON object, keys sorted at every level.
    line = text[:-1] if text.endswith("\n") else text
    if compact(v) != line:
        check("protocol line is compact with sorted keys", False, line[:300])


class Page:
    """One agent page as kestrune sees it through the relay."""

    def __init__(self, k, rid, client_uuid="client-peer-1", server_url=None, cookie=None):
        self.k = k
        self.rid = rid
        self.client_uuid = client_uuid
        self.seen = []
        ctx = {"client_uuid": client_uuid, "agent_uuid": "agent-" + rid, "server_url": server_url, "cookie": cookie}
        k.open(rid, ctx)

    def send(self, text):
        self.k.text(self.rid, text if isinstance(text, str) else compact(text))

    def next(self, budget=None):
        """("text", parsed or raw text) | (kind, data) | ("closed", None) | ("error", message)."""
        m = self.k.routed_message(self.rid, budget)
        check("routed to the page's relay", m.get("target") == "yvo", compact(m)[:200])
        p = m["payload"]
        if p.get("action") == "closed":
            return ("closed", None)
        if p.get("action") == "error":
            return ("error", p.get("message"))
        f = p["frame"]
        if f["kind"] == "text":
            try:
                v = json.loads(f["data"])
            except ValueError:
                v = f["data"]
            self.seen.append(v)
            return ("text", v)
        return (f["kind"], f.get("data"))

    def until(self, pred, name, budget=None):
        while True:
            try:
                kind, v = self.next(budget)
            except Timeout as e:
                check(name, False, "(" + str(e) + ")")
                return None
            if kind == "text" and pred(v):
                check(name, True)
                return v
            if kind == "closed":
                check(name, False, "(the session closed)")
                return None

    def until_type(self, t, budget=None):
        return self.until(lambda v: isinstance(v, dict) and v.get("type") == t, "page gets " + t, budget)

    def until_method(self, m, budget=None):
        return self.until(lambda v: isinstance(v, dict) and v.get("method") == m, "page gets " + m, budget)

    def closed(self, budget=None):
        """Reads to the session's closing notice; returns the bridge/error texts seen on the way."""
        errors = []
        while True:
            try:
                kind, v = self.next(budget)
            except Timeout:
                return None
            if kind == "text" and isinstance(v, dict) and v.get("type") == "bridge/error":
                errors.append(v.get("message"))
            if kind == "closed":
                return errors


# ---------------------------------------------------------------------------

def world(args):
    root = args.scratch
    data = os.path.join(root, "data")
    home = os.path.join(root, "home")
    os.makedirs(home, exist_ok=True)
    os.makedirs(data, exist_ok=True)
    wrapper = os.path.join(root, "bin", "codex-app-server")
    os.makedirs(os.path.dirname(wrapper), exist_ok=True)
    server_script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "kestrune_app_server.py")
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\nexec {sys.executable} {server_script} \"$@\"\n")
    os.chmod(wrapper, 0o755)
    opener = os.path.join(root, "bin", "opener")
    opened = os.path.join(root, "opened.txt")
    with open(opener, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> {opened}\n")
    os.chmod(opener, 0o755)
    os.environ["_KP_OPENED"] = opened
    sock = os.path.join(root, "app.sock")
    env = {k: v for k, v in os.environ.items() if not k.startswith("CODEX_") and k not in ("OPENAI_API_KEY", "CLIENT_UUID")}
    env.update({"XDG_DATA_HOME": data, "HOME": home, "CODEX_APP_SERVER_BIN": wrapper, "KESTRUNE_PEER_SOCKET": sock,
                "QUOVANTA_MCP_BIN": os.path.join(args.package, "mcp", "quovanta-mcp"), "KESTRUNE_LOG": "info", "YVO_OPENER": opener})
    return env, sock, data


def session_dir(data, name="default"):
    return os.path.join(data, "Quovanta", "ai", name)


def bootstrap(k, apps, page, first_time=False, thread="thr-1", init_env=None, expect_env=None):
    """An API-key login to the thread, the app server's side played here.
    Returns the app server, or None when a step failed."""
    init = {"type": "init", "cookie": "sys_sesid=" + COOKIE_VALUE}
    if init_env is not None:
        init["env"] = init_env
    page.send(init)
    got = page.until_type("bridge/init")
    if not got:
        return None
    check("history path", got.get("path", "").endswith("/.codex/history"), compact(got))
    if first_time:
        page.until(lambda v: isinstance(v, dict) and v == {"type": "error", "message": "key missing"}, "key asked for")
        page.send({"type": "api-key", "key": "  " + KEY + " "})
    app = apps.next()
    h = app.hello
    check("started with --listen stdio://", h["argv"] == ["--listen", "stdio://"], compact(h["argv"]))
    check("CODEX_HOME is the session's .codex", h["env"].get("CODEX_HOME") == os.path.join(h["cwd"], ".codex"), h["env"].get("CODEX_HOME"))
    key = KEYS.get(os.path.basename(h["cwd"]), KEY)
    check("the key in OPENAI_API_KEY, trimmed", h["env"].get("OPENAI_API_KEY") == key)
    check("CLIENT_UUID", h["env"].get("CLIENT_UUID") == page.client_uuid, str(h["env"].get("CLIENT_UUID")))
    check("artifact address", h["env"].get("QUOVANTA_ARTIFACT_BASE_URL", "").endswith("/api/artifacts"),
          str(h["env"].get("QUOVANTA_ARTIFACT_BASE_URL")))
    check("PATH starts with the app server's folder",
          h["env"].get("PATH", "").split(":")[0] == os.path.dirname(h["env"].get("CODEX_APP_SERVER_BIN", "?")), h["env"].get("PATH"))
    for name, value in (expect_env or {}).items():
        check("init env " + name, h["env"].get(name) == value, str(h["env"].get(name)))
    m = app.next_in()
    check("initialize first, id 1", m.get("id") == 1 and m.get("method") == "initialize" and
          m.get("params", {}).get("clientInfo", {}).get("name") == "Quovanta AI" and "jsonrpc" not in m, compact(m))
    m = app.next_in()
    check("initialized notification", m.get("method") == "initialized" and "id" not in m, compact(m))
    m = app.next_in()
    check("account/login/start id 2 with the key", m == {"id": 2, "method": "account/login/start",
                                                        "params": {"type": "apiKey", "apiKey": key}}, compact(m)[:300])
    app.out({"id": 1, "result": {"userAgent": "peer"}})
    app.out({"id": 2, "result": {"type": "apiKey"}})
    app.out({"method": "account/login/completed", "params": {"success": True, "loginId": None}})
    page.until_type("bridge/login/ready")
    m = app.next_in()
    check("account/read id 3", m == {"id": 3, "method": "account/read", "params": {}}, compact(m))
    m = app.next_in()
    p = m.get("params", {})
    check("thread/start id 4", m.get("id") == 4 and m.get("method") == "thread/start" and p.get("ephemeral") is True and
          isinstance(p.get("serviceName"), str), compact(m))
    check("thread/start in workspace mode", p.get("sandbox") == "workspace-write" and p.get("approvalPolicy") == "on-request", compact(p))
    app.out({"id": 3, "result": {"account": {"type": "apiKey", "email": None}, "requiresOpenaiAuth": True}})
    st = page.until_type("bridge/auth-status")
    check("auth status", st == {"type": "bridge/auth-status", "authMode": "apiKey", "planType": None, "requiresOpenaiAuth": True, "email": None},
          compact(st))
    app.out({"id": 4, "result": {"thread": {"id": thread}}})
    ready = page.until_type("bridge/session-ready")
    check("session ready", ready and ready.get("threadId") == thread and ready.get("cwd") == h["cwd"] and
          ready.get("capabilities") == {"permissionsSwitch": True}, compact(ready))
    snap = page.until_type("bridge/permissions/snapshot")
    check("first snapshot without id, workspace", snap and "id" not in snap and snap["payload"]["mode"] == "workspace", compact(snap))
    return app


def ended(page, app, name, expect_error=None):
    errors = page.closed()
    check(name + ": the page is told", errors is not None, "(no closed notice)")
    if expect_error is not None and errors is not None:
        check(name + ": its error", expect_error in errors, compact(errors))
    if app is not None:
        check(name + ": the app server's group is gone", app.group_gone())
    return errors


# ---------------------------------------------------------------------------

def conversation(k, apps, data):
    global section
    section = "conversation"
    page = Page(k, "conn-a")
    app = bootstrap(k, apps, page, first_time=True, init_env={"OPENAI_BASE_URL": "http://127.0.0.1:9/v1"},
                    expect_env={"OPENAI_BASE_URL": "http://127.0.0.1:9/v1"})
    if not app:
        return
    folder = app.hello["cwd"]
    check("session folder is the default one", folder == session_dir(data), folder)

    # A turn and its stream.
    page.send("hello")
    m = app.next_in()
    p = m.get("params", {})
    check("turn/start with the next id", m.get("id") == 5 and m.get("method") == "turn/start", compact(m))
    check("turn input", p.get("threadId") == "thr-1" and p.get("input") == [{"type": "text", "text": "hello"}], compact(p))
    check("turn in workspace mode", p.get("approvalPolicy") == "on-request" and p.get("sandboxPolicy") == {"type": "workspaceWrite"}, compact(p))
    app.out({"id": 5, "result": {"turn": {"id": "t1"}}})
    app.out({"method": "turn/started", "params": {"turn": {"id": "t1"}}})
    deltas = [{"method": "item/agentMessage/delta", "params": {"delta": f"part {i} \u00e9\u2603\U0001F600 \"q\" \\ \n", "itemId": "i1"}}
              for i in range(5)]
    for d in deltas:
        app.out(d)
    page.until_method("turn/started")
    got = [page.until_method("item/agentMessage/delta") for _ in deltas]
    check("streamed items reach the page as written", got == deltas, compact(got)[:400])
    page.send("  more  ")
    m = app.next_in()
    check("steer while the turn runs", m.get("method") == "turn/steer" and m.get("id") == 6 and
          m["params"].get("expectedTurnId") == "t1" and m["params"].get("input") == [{"type": "text", "text": "  more  "}], compact(m))

    # Status notices the session reads for the page.
    app.out({"method": "account/updated", "params": {"authMode": "apiKey"}})
    got = page.until_type("bridge/auth-status")
    check("auth status from account/updated", got == {"type": "bridge/auth-status", "authMode": "apiKey", "planType": None,
                                                      "requiresOpenaiAuth": None, "email": None}, compact(got))
    page.until_method("account/updated")
    app.out({"method": "mcpServer/startupStatus/updated", "params": {"name": "quovanta_mcp", "status": "failed", "error": {"why": 1}}})
    page.until_method("mcpServer/startupStatus/updated")
    got = page.until_type("bridge/mcp-server-status")
    check("MCP server status", got == {"type": "bridge/mcp-server-status", "name": "quovanta_mcp", "status": "failed", "error": {"why": 1}},
          compact(got))
    app.out({"method": "mcpServer/startupStatus/updated", "params": {}})
    got = page.until_type("bridge/mcp-server-status")
    check("MCP server status without members", got == {"type": "bridge/mcp-server-status", "name": "unknown", "status": "unknown", "error": None},
          compact(got))
    # The end of another turn keeps this one.
    app.out({"method": "turn/completed", "params": {"turnId": "other"}})
    page.until_method("turn/completed")
    page.send("still t1")
    m = app.next_in()
    check("another turn's end keeps the current turn", m.get("method") == "turn/steer" and m["params"].get("expectedTurnId") == "t1", compact(m))

    # Two approvals with the same scope: the second waits until the first is answered.
    section = "approvals"
    params = {"command": "ls -la", "cwd": folder, "reason": "look", "itemId": "c1"}
    scope = "command_execution:" + compact({"command": "ls -la", "cwd": folder, "reason": "look"})
    app.out({"id": 100, "method": "item/commandExecution/requestApproval", "params": params})
    app.out({"id": 101, "method": "item/commandExecution/requestApproval", "params": dict(params, itemId="c2")})
    app.out({"method": "item/marker", "params": {}})
    first = page.until_method("item/commandExecution/requestApproval")
    b = (first or {}).get("params", {}).get("_bridge", {})
    check("approval annotated", first and first["id"] == 100 and b == {"scopeKey": scope, "alreadyAnswered": False, "rememberedChoice": None,
          "acceptedChoices": ["accept", "acceptForSession", "decline", "cancel"]}, compact(b))
    page.until_method("item/marker")
    check("the second approval is held back", not any(isinstance(v, dict) and v.get("id") == 101 for v in page.seen))
    page.send(" Session ")
    m = app.next_in()
    check("session answer", m == {"jsonrpc": "2.0", "id": 100, "result": {"decision": "acceptForSession"}}, compact(m))
    second = page.until_method("item/commandExecution/requestApproval")
    b = (second or {}).get("params", {}).get("_bridge", {})
    # Its block tells what was remembered when it arrived.
    check("the held approval is shown once the first is answered", second and second["id"] == 101 and b.get("alreadyAnswered") is False,
          compact(second))
    m = app.next_in()
    check("and answered from the remembered choice", m == {"jsonrpc": "2.0", "id": 101, "result": {"decision": "acceptForSession"}}, compact(m))
    # Same command, other members' order, arriving now: shown as already answered, and answered.
    app.out({"id": 102, "method": "item/commandExecution/requestApproval",
             "params": {"reason": "look", "itemId": "c3", "cwd": folder, "command": "ls -la"}})
    third = page.until(lambda v: isinstance(v, dict) and v.get("id") == 102, "a later approval of the same scope shown")
    b = (third or {}).get("params", {}).get("_bridge", {})
    check("shown as already answered", b.get("alreadyAnswered") is True and b.get("rememberedChoice") == "acceptForSession" and
          b.get("scopeKey") == scope, compact(b))
    m = app.next_in()
    check("answered by itself", m == {"jsonrpc": "2.0", "id": 102, "result": {"decision": "acceptForSession"}}, compact(m))
    # Answers to a request already answered: plain turn input.
    page.send("accept")
    m = app.next_in()
    check("an answer with nothing pending steers the turn", m.get("method") == "turn/steer" and
          m["params"]["input"] == [{"type": "text", "text": "accept"}], compact(m))

    # Words that are no answer, then decline; cancel; a JSON amendment.
    table = [
        ("yes", None), ("decline", "decline"),
        ("CANCEL", "cancel"),
        ('{"acceptWithExecpolicyAmendment":"ls"}', None),
        ('{"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["ls"]}}', {"acceptWithExecpolicyAmendment": {"execpolicy_amendment": ["ls"]}}),
    ]
    rid = 110
    pending = False
    for answer, decision in table:
        if not pending:
            app.out({"id": rid, "method": "item/commandExecution/requestApproval", "params": {"command": f"rm {rid}", "cwd": "/", "reason": "x"}})
            page.until(lambda v: isinstance(v, dict) and v.get("id") == rid, f"approval {rid} shown")
        page.send(answer)
        m = app.next_in()
        if decision is None:
            check(f"{answer!r} is no answer: turn input", m.get("method") == "turn/steer" and m["params"]["input"][0]["text"] == answer, compact(m))
            pending = True
        else:
            check(f"{answer!r} answers {rid}", m == {"jsonrpc": "2.0", "id": rid, "result": {"decision": decision}}, compact(m))
            rid += 1
            pending = False

    # A request the app server resolves itself: the page's word is turn input.
    app.out({"id": 120, "method": "item/commandExecution/requestApproval", "params": {"command": "x", "cwd": "/", "reason": "r"}})
    page.until(lambda v: isinstance(v, dict) and v.get("id") == 120, "approval 120 shown")
    app.out({"method": "serverRequest/resolved", "params": {"requestId": 120, "threadId": "thr-1"}})
    page.until_method("serverRequest/resolved")
    page.send("accept")
    m = app.next_in()
    check("after serverRequest/resolved the answer is turn input", m.get("method") == "turn/steer", compact(m))

    # Responses of the page's own for unknown requests: passed on unchanged.
    page.send('{"id":999,"result":{"decision":"accept"}}')
    m = app.next_in()
    check("the page's own response is passed on", m == {"id": 999, "result": {"decision": "accept"}}, compact(m))

    # The page answers a shown request with a response of its own: passed on,
    # the request leaves its slot and the next one is shown; a queued request
    # the app server resolves is never shown. The page answers once the
    # resolution has reached it: kestrune reads the app server's lines and the
    # page's messages as they come, so an answer that overtakes the notice
    # frees the slot for 151 before kestrune knows it is resolved.
    for rid in (150, 151, 152):
        app.out({"id": rid, "method": "item/commandExecution/requestApproval", "params": {"command": f"c{rid}", "cwd": "/", "reason": "r"}})
    app.out({"method": "serverRequest/resolved", "params": {"requestId": 151}})
    page.until(lambda v: isinstance(v, dict) and v.get("id") == 150, "approval 150 shown")
    page.until(lambda v: isinstance(v, dict) and v.get("method") == "serverRequest/resolved" and
               v.get("params", {}).get("requestId") == 151, "the resolution of 151 passed on")
    page.send('{"id":150,"result":{"decision":"decline"}}')
    m = app.next_in()
    check("the page's own answer is passed on", m == {"id": 150, "result": {"decision": "decline"}}, compact(m))
    got = page.until(lambda v: isinstance(v, dict) and v.get("method") == "item/commandExecution/requestApproval", "the next request shown")
    check("the resolved queued request is skipped", got and got.get("id") == 152, compact(got))
    check("the resolved queued request never reaches the page", not any(isinstance(v, dict) and v.get("id") == 151 and "method" in v
                                                                      for v in page.seen))
    page.send("accept")
    m = app.next_in()
    check("152 answered", m == {"jsonrpc": "2.0", "id": 152, "result": {"decision": "accept"}}, compact(m))
    # Ids that are no signed 64-bit integer: an ordinary message, no request to answer.
    app.out({"id": 9223372036854775808, "method": "item/commandExecution/requestApproval", "params": {"command": "big"}})
    got = page.until(lambda v: isinstance(v, dict) and v.get("method") == "item/commandExecution/requestApproval", "an id too large passed on")
    check("without annotation", got and "_bridge" not in got.get("params", {}), compact(got))
    page.send("accept")
    m = app.next_in()
    check("and the word is turn input", m.get("method") == "turn/steer", compact(m))

    # Elicitations: a persist option typed in other letter case, then the same scope answered by itself.
    section = "elicitations"
    eparams = {"mode": "form", "message": "share?", "serverName": "quovanta_mcp",
               "_meta": {"codex_approval_kind": "mcp_tool_call", "persist": ["always", 3], "tool_params": {"toolName": "list"}}}
    app.out({"id": 200, "method": "mcpServer/elicitation/request", "params": eparams})
    e = page.until_method("mcpServer/elicitation/request")
    b = (e or {}).get("params", {}).get("_bridge", {})
    check("elicitation annotated", b == {"scopeKey": "mcp_tool_call:quovanta_mcp:list", "alreadyAnswered": False, "rememberedChoice": None,
                                          "acceptedChoices": ["accept", "decline", "cancel", "always"]}, compact(b))
    page.send("ALWAYS")
    m = app.next_in()
    check("persist option answer", m == {"jsonrpc": "2.0", "id": 200, "result": {"action": "accept", "content": {}, "persist": "always"}}, compact(m))
    app.out({"id": 201, "method": "mcpServer/elicitation/request", "params": eparams})
    e = page.until(lambda v: isinstance(v, dict) and v.get("id") == 201, "remembered elicitation shown")
    m = app.next_in()
    check("remembered elicitation answered", m == {"jsonrpc": "2.0", "id": 201, "result": {"action": "accept", "content": {}, "persist": "always"}},
          compact(m))
    for rid, mode, answer, result in ((202, "url", "accept", {"action": "accept"}), (203, "form", " Decline", {"action": "decline"}),
                                      (204, "form", "cancel", {"action": "cancel"})):
        app.out({"id": rid, "method": "mcpServer/elicitation/request", "params": {"mode": mode, "message": f"m{rid}"}})
        page.until(lambda v: isinstance(v, dict) and v.get("id") == rid, f"elicitation {rid} shown")
        page.send(answer)
        m = app.next_in()
        check(f"elicitation {mode} {answer!r}", m == {"jsonrpc": "2.0", "id": rid, "result": result}, compact(m))

    # An approval still pending when its turn ends is answered all the same; the next text starts a turn.
    section = "turn end"
    app.out({"id": 130, "method": "item/commandExecution/requestApproval", "params": {"command": "late", "cwd": "/", "reason": "r"}})
    page.until(lambda v: isinstance(v, dict) and v.get("id") == 130, "approval 130 shown")
    app.out({"method": "turn/completed", "params": {"turn": {"id": "t1", "status": "completed"}}})
    page.until_method("turn/completed")
    page.send("decline")
    m = app.next_in()
    check("answer after the turn ended", m == {"jsonrpc": "2.0", "id": 130, "result": {"decision": "decline"}}, compact(m))
    page.send("interrupt")
    got = page.until_type("bridge/error")
    check("interrupt without a turn", got == {"type": "bridge/error", "message": "No active turn to interrupt."}, compact(got))
    page.send("next")
    m = app.next_in()
    check("a text after the turn starts a new one", m.get("method") == "turn/start" and m["params"]["input"][0]["text"] == "next", compact(m))
    nid = m.get("id")
    app.out({"method": "turn/started", "params": {"turnId": "t2"}})
    page.until_method("turn/started")
    page.send("/interrupt")
    m = app.next_in()
    check("interrupt", m == {"id": nid + 1, "method": "turn/interrupt", "params": {"threadId": "thr-1", "turnId": "t2"}}, compact(m))
    app.out({"method": "turn/completed", "params": {"turnId": "t2"}})
    page.until_method("turn/completed")

    # Permission modes and configuration updates reach the next turn.
    section = "permissions"
    page.send({"type": "bridge/permissions/update", "id": "p1", "payload": {"mode": "full-access"}})
    snap = page.until_type("bridge/permissions/snapshot")
    check("full-access snapshot", snap and snap.get("id") == "p1" and snap["payload"] == {
        "mode": "full-access", "approvalPolicy": "never", "sandbox": "danger-full-access", "defaultPermissions": ":danger-full-access",
        "saved": True, "applies": "next-turn"}, compact(snap))
    with open(os.path.join(folder, ".codex", "config.toml"), "rb") as f:
        cfg = tomllib.load(f)
    check("full-access stored", (cfg.get("sandbox_mode"), cfg.get("approval_policy"), cfg.get("default_permissions")) ==
          ("danger-full-access", "never", ":danger-full-access"), str(cfg)[:300])
    page.send("full")
    m = app.next_in()
    check("turn in full-access", m["params"].get("approvalPolicy") == "never" and m["params"].get("sandboxPolicy") == {"type": "dangerFullAccess"},
          compact(m))
    app.out({"method": "turn/started", "params": {"turnId": "t3"}})
    app.out({"method": "turn/completed", "params": {"turnId": "t3"}})
    page.until_method("turn/completed")
    page.send({"type": "bridge/permissions/update", "payload": {"mode": "root"}})
    got = page.until_type("bridge/permissions/error")
    check("unknown mode refused", got == {"type": "bridge/permissions/error", "message": "permission mode must be workspace or full-access"}, compact(got))
    page.send({"type": "bridge/permissions/update", "payload": {"mode": "workspace"}})
    page.until_type("bridge/permissions/snapshot")
    page.send({"type": "bridge/config/update", "payload": {"model": "m1", "model_reasoning_effort": "high",
                                                            "sandbox_workspace_write": {"network_access": True}}})
    got = page.until_type("bridge/config/snapshot")
    check("config patch answered", got and got.get("mode") == "patch" and got["payload"].get("model") == "m1" and
          "quovanta_mcp" in got["payload"].get("mcp_servers", {}), compact(got)[:400])
    page.send("with model")
    m = app.next_in()
    p = m.get("params", {})
    check("turn takes model and effort", p.get("model") == "m1" and p.get("effort") == "high", compact(p))
    check("turn in workspace with network", p.get("sandboxPolicy") == {"type": "workspaceWrite", "networkAccess": True}, compact(p))
    page.send({"id": 77, "method": "turn/start", "params": {"threadId": "thr-1", "input": [], "approvalPolicy": "untrusted", "model": "own"}})
    m = app.next_in()
    check("the page's own turn/start keeps its policy", m.get("id") == 77 and m["params"].get("approvalPolicy") == "untrusted" and
          "sandboxPolicy" not in m["params"] and m["params"].get("model") == "own" and m["params"].get("effort") == "high", compact(m))
    page.send({"type": "bridge/config/update", "mode": "replace_keys", "payload": {"history": {"persistence": "none"}}})
    page.until_type("bridge/config/snapshot")
    for bad in ({"payload": None, "config": {"a": 1}}, {"payload": [1]}):
        page.send(dict({"type": "bridge/config/update"}, **bad))
        got = page.until_type("bridge/error")
        check("config update without an object " + compact(bad), got == {"type": "bridge/error",
              "message": "bridge/config/update requires an object payload or config value"}, compact(got))
    page.send({"type": "bridge/config/update", "mode": "Replace", "payload": {"tui": {"x": 1}}})
    got = page.until_type("bridge/config/snapshot")
    check("a mode in other letter case patches", got and got.get("mode") == "patch" and got["payload"].get("model") == "m1", compact(got)[:300])
    page.send({"type": "bridge/config/get"})
    got = page.until_type("bridge/config/snapshot")
    check("config get", got and got.get("mode") == "full" and got.get("capabilities") == {"mcpOAuthBrowser": True} and
          got["payload"].get("tui") == {"x": 1}, compact(got)[:300])

    # The session folder and its files.
    section = "files"
    files_checks(folder, data, page.client_uuid, k, during=True)
    page.send({"type": "bridge/openai-api-key/get"})
    got = page.until(lambda v: isinstance(v, dict) and v.get("type") in ("bridge/openai-api-key/snapshot", "bridge/error"), "key read")
    check("the page never gets the key back", got is not None and KEY not in compact(got), compact(got))

    # A new key from the page: stored sealed, never shown back in the clear,
    # and the next session's app server gets it.
    section = "key update"
    new_key = "sk-peer-new-0a1b2c3d4e5f60718293"
    page.send({"type": "bridge/openai-api-key/update", "payload": "  " + new_key + "  "})
    got = page.until(lambda v: isinstance(v, dict) and v.get("type") in ("bridge/openai-api-key/snapshot", "bridge/error"), "key stored")
    check("the stored key is not shown back", got is not None and new_key not in compact(got), compact(got))
    with open(os.path.join(folder, ".codex", "openai-api-key.file"), "rb") as f:
        check("nor stored in the clear", new_key.encode() not in f.read())
    KEYS["default"] = new_key
    page.send({"type": "bridge/openai-api-key/update", "payload": {"nokey": 1}})
    got = page.until_type("bridge/error")
    check("an update without a key", got == {"type": "bridge/error", "message": "bridge/openai-api-key/update requires a string key"}, compact(got))

    section = "authorization pages"
    opened = os.environ["_KP_OPENED"]
    before = open(opened).read() if os.path.exists(opened) else ""
    for url, error in (("https://user:pw@idp.example/auth", "MCP authorization requires an HTTP or HTTPS URL without embedded credentials"),
                       ("ftp://idp.example/auth", "MCP authorization requires an HTTP or HTTPS URL without embedded credentials"),
                       ("not a url", "invalid MCP authorization URL"), (None, "MCP login requires an authorization URL"),
                       ("https://idp.example/auth?x=1&y=%20", None)):
        req = {"type": "bridge/mcp/oauth/open", "id": "o1"}
        if url is not None:
            req["url"] = url
        page.send(req)
        got = page.until_type("bridge/mcp/oauth/opened")
        want = {"success": error is None, "error": error}
        check(f"oauth open {url!r}", got and got.get("id") == "o1" and got.get("payload") == want, compact(got))
    after = open(opened).read() if os.path.exists(opened) else ""
    check("only the web address without credentials is opened", after[len(before):].splitlines() == ["https://idp.example/auth?x=1&y=%20"],
          after[len(before):])

    # The page goes mid-turn: the session ends and its app server with it.
    section = "page gone"
    app.out({"method": "turn/started", "params": {"turnId": "t9"}})
    app.out({"id": 140, "method": "item/commandExecution/requestApproval", "params": {"command": "never", "cwd": "/", "reason": "r"}})
    page.until(lambda v: isinstance(v, dict) and v.get("id") == 140, "unanswered approval shown")
    k.close("conn-a")
    errors = ended(page, app, "page closed mid-turn with a request unanswered")
    check("a page that closes ends its session without an error", errors == [], compact(errors))
    cfg_text = open(os.path.join(folder, ".codex", "config.toml"), encoding="utf-8").read()
    check("the cookie is taken out when the session ends", COOKIE_VALUE not in cfg_text)


def files_checks(folder, data, client_uuid, k, during):
    codex = os.path.join(folder, ".codex")
    for path, want in ((folder, 0o700), (codex, 0o700)):
        mode = stat.S_IMODE(os.stat(path).st_mode)
        check(f"{os.path.relpath(path, data)} mode {want:o}", mode == want, f"{mode:o}")
    for name in ("config.toml", "login.file", "chatgpt.file", "openai-api-key.file"):
        path = os.path.join(codex, name)
        if not check(name + " exists", os.path.exists(path)):
            continue
        mode = stat.S_IMODE(os.stat(path).st_mode)
        check(name + " not readable by others", mode & 0o077 == 0, f"{mode:o}")
    shared = []
    for top in (folder, os.path.join(data, "Quovanta")):
        for dirpath, dirnames, filenames in os.walk(top):
            for name in dirnames + filenames:
                path = os.path.join(dirpath, name)
                if stat.S_IMODE(os.lstat(path).st_mode) & 0o077:
                    shared.append(f"{os.path.relpath(path, data)} {stat.S_IMODE(os.lstat(path).st_mode):o}")
    check("nothing in the session folder or the data folder is open to others", not shared, compact(shared))
    with open(os.path.join(codex, "openai-api-key.file"), "rb") as f:
        sealed = f.read()
    check("the key is not stored in the clear", KEY.encode() not in sealed)
    keyfile = os.path.join(data, "Quovanta", "keys", "secrets.key")
    if os.path.exists(keyfile):
        check("the sealing key is private", stat.S_IMODE(os.stat(keyfile).st_mode) & 0o077 == 0)
    check("login selector", open(os.path.join(codex, "login.file")).read().strip() == "apiKey")
    with open(os.path.join(codex, "config.toml"), "rb") as f:
        try:
            cfg = tomllib.load(f)
        except tomllib.TOMLDecodeError as e:
            check("config.toml is TOML", False, str(e))
            return
    servers = cfg.get("mcp_servers", {})
    q = servers.get("quovanta_mcp", {})
    d = servers.get("dravenhol", {})
    package_mcp = os.path.realpath(os.path.join(os.environ["_KP_PACKAGE"], "mcp"))
    check("quovanta_mcp command", q.get("command") == os.path.join(package_mcp, "quovanta-mcp"), str(q.get("command")))
    check("dravenhol command", d.get("command") == os.path.join(package_mcp, "dravenhol-mcp"), str(d.get("command")))
    check("CLIENT_UUID of the quovanta_mcp entry", q.get("env", {}).get("CLIENT_UUID") == client_uuid, str(q.get("env")))
    if during:
        check("the session's cookie for the MCP server during the session",
              q.get("env", {}).get("QUOVANTA_COOKIE") == "sys_sesid=" + COOKIE_VALUE, str(q.get("env")))
    trust = [v for key, v in cfg.get("projects", {}).items() if key == folder]
    check("project trust entry", trust == [{"trust_level": "trusted"}], str(cfg.get("projects")))
    log = k.log_text()
    check("the key never reaches the log", KEY not in log and all(key not in log for key in KEYS.values()))
    check("the cookie never reaches the log", COOKIE_VALUE not in log)


# ---------------------------------------------------------------------------

def misbehaving(k, apps, data):
    """App servers that misbehave, one session each: the page is told, the
    session ends as it should, no hang, no process left."""
    global section
    n = [0]

    def session(name):
        global section
        section = "misbehaving: " + name
        n[0] += 1
        page = Page(k, f"bad-{n[0]}")
        return page, bootstrap(k, apps, page, thread=f"thr-bad-{n[0]}")

    # Lines the session passes on and survives.
    page, app = session("odd lines")
    if app:
        for line, want in (("{not json", "{not json"), ('{"id":"s1","method":"x/unknown","params":[1]}', {"id": "s1", "method": "x/unknown", "params": [1]}),
                           ('{"id":777,"result":{}}', {"id": 777, "result": {}}), ('{"id":778,"error":{"code":-1}}', {"id": 778, "error": {"code": -1}}),
                           ("[1,2]", [1, 2]), ("", "")):
            app.do(out=line)
            app.out({"method": "item/marker", "params": {"after": line}})
            got = []
            page.until(lambda v: (got.append(v) or True) and isinstance(v, dict) and v.get("method") == "item/marker", "marker after " + repr(line))
            check("passed on: " + repr(line), want in got if want != "" else True, compact(got)[:300])
        app.do(raw=(compact({"method": "item/crlf", "params": {}}) + "\r\n").encode().hex())
        page.until_method("item/crlf")
        app.do(err="a log line with " + "y" * 100)
        page.send("still here")
        m = app.next_in()
        check("the session goes on", m.get("method") == "turn/start", compact(m))
        k.close(page.rid)
        ended(page, app, "closed")

    ending = [
        ("stdout closed", lambda app: app.do(close_stdout=True), "codex-app-server exited and closed stdout"),
        ("crash mid-turn", lambda app: app.do(crash=True), "codex-app-server exited and closed stdout"),
        ("exit mid-turn", lambda app: app.do(exit=3), "codex-app-server exited and closed stdout"),
        ("a line that is not UTF-8", lambda app: app.do(raw=b'{"x":"\xff"}\n'.hex()), "failed reading app-server stdout"),
        ("a line over 32 MiB", lambda app: app.do(big=(32 << 20) + 16), None),
    ]
    for name, act, error in ending:
        page, app = session(name)
        if not app:
            continue
        app.do(child=True)
        while "child" not in (it := app.item()):
            pass
        page.send("go")
        app.next_in()
        app.out({"method": "turn/started", "params": {"turnId": "tx"}})
        page.until_method("turn/started")
        act(app)
        errors = ended(page, app, name, error)
        if error is None and errors is not None:
            check(name + ": told with an error", len(errors) == 1, compact(errors))

    # An app server that stops reading: kestrune's write waits on a full
    # pipe, and the page that goes still ends the session.
    page, app = session("stops reading")
    if app:
        app.do(stall=True)
        while "stalled" not in app.item():
            pass
        page.send("w" * (4 << 20))
        for i in range(3):
            page.send(f"queued {i}")
        k.close(page.rid)
        ended(page, app, "page gone while a write waits")

    # An app server that writes without end: the page that goes still ends it.
    page, app = session("writes without end")
    if app:
        app.do(flood=compact({"method": "item/agentMessage/delta", "params": {"delta": "f" * 100}}))
        page.until_method("item/agentMessage/delta")
        k.close(page.rid)
        ended(page, app, "page gone during the flood")

    # More page messages than a session holds while its app server does not
    # read: the session ends once it can look, and says why.
    page, app = session("more page messages than the session holds")
    if app:
        app.do(stall=True)
        while "stalled" not in app.item():
            pass
        page.send("w" * (4 << 20))
        for i in range(5000):
            page.send('{"method":"n"}')
        # The control loop has handed them all on once it answers this.
        k.send({"event": "message", "source": "yvo", "id": "overflow-mark", "payload": {"action": "open", "context": 1}})
        k.routed_message("overflow-mark")
        app.do(unstall=True)
        ended(page, app, "overflow", "the agent page sent more messages than the session can hold; the session was ended")

    # An app server that closes its input: the next write fails, the session ends.
    page, app = session("closes its input")
    if app:
        app.do(close_stdin=True)
        while "stdin_closed" not in app.item():
            pass
        page.send("to nobody")
        ended(page, app, "write to a closed input")

    # An app server that ignores SIGTERM and holds its output open.
    page, app = session("ignores SIGTERM")
    if app:
        app.do(ignore_term=True)
        while "ignoring" not in app.item():
            pass
        app.do(child=True)
        while "child" not in app.item():
            pass
        k.close(page.rid)
        ended(page, app, "page gone")

    # Start-up failures.
    for name, answer, error in (
        ("thread/start refused", {"id": 4, "error": {"code": -32000, "message": "no"}}, 'thread/start failed: {"code":-32000,"message":"no"}'),
        ("thread id in no known place", {"id": 4, "result": {"id": 5}}, 'thread/start response did not contain a thread id in a supported location: '),
    ):
        section = "start-up: " + name
        n[0] += 1
        page = Page(k, f"bad-{n[0]}")
        page.send({"type": "init"})
        page.until_type("bridge/init")
        app = apps.next()
        for want in ("initialize", "initialized", "account/login/start"):
            m = app.next_in()
            check("sends " + want, m.get("method") == want, compact(m))
        app.out({"id": 2, "result": {"type": "apiKey"}})
        app.out({"method": "account/login/completed", "params": {"success": True}})
        for want in ("account/read", "thread/start"):
            m = app.next_in()
            check("sends " + want, m.get("method") == want, compact(m))
        app.out(answer)
        errors = ended(page, app, name)
        check(name + ": its error", errors is not None and any(e.startswith(error) for e in errors), compact(errors))

    section = "start-up: login refused"
    page = Page(k, "bad-login")
    page.send({"type": "init"})
    page.until_type("bridge/init")
    app = apps.next()
    for _ in range(3):
        app.next_in()
    app.out({"id": 2, "result": {"type": "apiKey"}})
    app.out({"method": "account/login/completed", "params": {"success": False, "error": "bad key"}})
    errors = ended(page, app, "login refused")
    check("login refused: its error", errors is not None and 'apiKey login failed: "bad key"' in errors, compact(errors))

    # Never answering initialize: the page that goes, and the stop, end it.
    section = "start-up: never answers"
    page = Page(k, "silent-1")
    page.send({"type": "init"})
    page.until_type("bridge/init")
    app = apps.next()
    app.do(child=True)
    while "child" not in app.item():
        pass
    k.close(page.rid)
    ended(page, app, "page gone during start-up")


def login_flows(k, apps, data):
    """A ChatGPT login in the browser, its validation next time (accepted,
    then refused), the login bridge requests."""
    global section
    section = "chatgpt login"
    url = "https://login.example"
    folder = session_dir(data, "login_example")
    codex = os.path.join(folder, ".codex")
    opened = os.environ["_KP_OPENED"]
    before = open(opened).read() if os.path.exists(opened) else ""
    page = Page(k, "login-1", client_uuid="client-login", server_url=url)
    page.send({"type": "init"})
    page.until_type("bridge/init")
    page.until(lambda v: isinstance(v, dict) and v.get("message") == "key missing", "a login asked for")
    page.send({"type": "bridge/login/start", "payload": {"provider": "chatgpt"}})
    snap = page.until_type("bridge/login/snapshot")
    check("snapshot before the login", snap and snap["payload"] == {"loggedIn": False, "provider": "chatgpt", "login": None}, compact(snap))
    app = apps.next()
    check("no API key for a ChatGPT login", "OPENAI_API_KEY" not in app.hello["env"])
    for want in ("initialize", "initialized"):
        app.next_in()
    m = app.next_in()
    check("account/login/start for chatgpt", m == {"id": 2, "method": "account/login/start", "params": {"type": "chatgpt"}}, compact(m))
    auth = "https://auth.example/oauth/authorize?client_id=abc&state=s1"
    app.out({"id": 2, "result": {"type": "chatgpt", "loginId": "L1", "authUrl": auth, "callbackUrl": "https://else.example/"}})
    page.until(lambda v: isinstance(v, dict) and v.get("id") == 2, "the login start's answer reaches the page")
    app.sync()
    end = time.monotonic() + BUDGET
    # The log says when the page was opened and the selector emptied.
    while time.monotonic() < end and "external login browser opened; waiting for completion" not in k.log_text():
        time.sleep(0.02)
    check("the authorize page is opened", os.path.exists(opened) and open(opened).read()[len(before):].splitlines() == [auth],
          open(opened).read() if os.path.exists(opened) else "")
    check("no selector while the browser login runs", open(os.path.join(codex, "login.file")).read() == "")
    done = {"method": "account/login/completed", "params": {"loginId": "L1", "success": True, "error": None}}
    app.out(done)
    page.until_type("bridge/login/ready")
    check("selector written after the login", open(os.path.join(codex, "login.file")).read().strip() == "chatgpt")
    check("ChatGPT login record", open(os.path.join(codex, "chatgpt.file")).read() == compact(done),
          open(os.path.join(codex, "chatgpt.file")).read())
    check("ChatGPT login record private", stat.S_IMODE(os.stat(os.path.join(codex, "chatgpt.file")).st_mode) & 0o077 == 0)
    m = app.next_in()
    check("account/read", m.get("id") == 3, compact(m))
    m = app.next_in()
    check("thread/start", m.get("id") == 4, compact(m))
    app.out({"id": 4, "result": {"thread": {"id": "thr-login"}, "threadId": "other"}})
    r = page.until_type("bridge/session-ready")
    check("/result/thread/id wins", r and r["threadId"] == "thr-login", compact(r))
    page.send({"type": "bridge/login/get"})
    snap = page.until_type("bridge/login/snapshot")
    check("logged in", snap and snap["payload"] == {"loggedIn": True, "provider": "chatgpt", "login": done}, compact(snap))
    # The app server keeps its own credentials in its CODEX_HOME.
    with open(os.path.join(app.hello["env"]["CODEX_HOME"], "auth.json"), "w") as f:
        json.dump({"auth_mode": "chatgpt", "tokens": {}}, f)
    k.close(page.rid)
    ended(page, app, "closed")

    for n, answer, error in ((2, {"id": 5, "result": {"account": {"type": "chatgpt", "email": "u@example.com"}}}, None),
                             (3, {"id": 5, "result": {"account": {"type": "apiKey"}}},
                              "chatgpt login failed: account/read did not return an authenticated ChatGPT account")):
        section = f"chatgpt validation {n}"
        page = Page(k, f"login-{n}", client_uuid="client-login", server_url=url)
        page.send({"type": "init"})
        page.until_type("bridge/init")
        app = apps.next()
        for want in ("initialize", "initialized"):
            app.next_in()
        m = app.next_in()
        check("a stored login is validated", m == {"id": 5, "method": "account/read", "params": {"refreshToken": True}}, compact(m))
        app.out(answer)
        if error is None:
            m = app.next_in()
            check("no login start after a valid login", m == {"id": 3, "method": "account/read", "params": {}}, compact(m))
            page.until_type("bridge/login/ready")
            k.close(page.rid)
            ended(page, app, "closed")
        else:
            ended(page, app, "refused", error)
            check("selector emptied", open(os.path.join(codex, "login.file")).read() == "")
            check("ChatGPT login record emptied", open(os.path.join(codex, "chatgpt.file")).read() == "")

    for name, uuid, host, completed, error in (
            ("no client uuid", None, "nouuid", None, "external login requested but no client_uuid was available"),
            ("success as a text", "client-text", "text", {"method": "account/login/completed", "params": {"success": "true"}},
             "chatgpt login failed")):
        section = "chatgpt login: " + name
        page = Page(k, "login-" + host, client_uuid=uuid, server_url=f"https://{host}.example")
        page.send({"type": "init"})
        page.until_type("bridge/init")
        page.send({"type": "bridge/login/start"})
        page.until_type("bridge/login/snapshot")
        app = apps.next()
        for _ in range(3):
            app.next_in()
        if completed is None:
            app.out({"id": 2, "result": {"type": "chatgpt", "authUrl": "https://auth.example/a"}})
            got = page.until_type("bridge/login/error")
            check("told the page", got == {"type": "bridge/login/error", "payload": {"message": error}}, compact(got))
        else:
            app.out({"id": 2, "result": {"type": "chatgpt", "authUrl": "https://auth.example/a"}})
            app.out(completed)
        errors = ended(page, app, name)
        check(name + ": its error", errors is not None and error in errors, compact(errors))
        with open(os.path.join(session_dir(data, f"{host}_example"), ".codex", "login.file")) as f:
            check(name + ": no selector left", f.read() == "" if completed is not None else True)

    section = "logout"
    page = Page(k, "login-4", client_uuid="client-login", server_url=url)
    page.send({"type": "init"})
    page.until_type("bridge/init")
    page.until(lambda v: isinstance(v, dict) and v.get("message") == "key missing", "a login asked for again")
    page.send({"type": "bridge/login/logout"})
    snap = page.until_type("bridge/login/snapshot")
    check("logout snapshot", snap and snap["payload"] == {"loggedIn": False, "login": None}, compact(snap))
    check("auth.json removed", not os.path.exists(os.path.join(codex, "auth.json")))
    page.send({"type": "api-key", "key": "   "})
    got = page.until(lambda v: isinstance(v, dict) and v.get("type") == "error", "a blank key refused")
    check("blank key", got == {"type": "error", "message": "key missing"}, compact(got))
    page.send({"type": "API-KEY", "key": "x"})
    got = page.until(lambda v: isinstance(v, dict) and v.get("type") == "error", "another type refused")
    check("wrong type", got == {"type": "error", "message": "expected api-key message"}, compact(got))
    k.close(page.rid)
    errors = page.closed()
    check("a page gone during the login choice is closed", errors is not None, "")


def page_input(k, apps, data):
    """What a page sends before and around its init, and texts that must
    land inside the session configuration's strings."""
    global section
    section = "init"
    for n, first, error in ((1, {"type": "hello"}, "expected first agent websocket message to be type=init"),
                            (2, {"type": "init", "cookie": None}, "failed to parse agent init message"),
                            (3, {"type": "init", "env": {"LANG": 5}}, "failed to parse agent init message"),
                            (4, "not json", "failed to parse agent init message"),
                            (5, {"type": "init", "env": {"OPENAI_BASE_URL": "a\u0000b"}}, "session environment variable values must not contain NUL"),
                            (6, {"type": "init", "env": {"A=B": "x"}}, None),
                            (7, {"type": "init", "env": {"LD_PRELOAD": "/tmp/x.so"}}, None)):
        page = Page(k, f"init-{n}", client_uuid=f"client-init-{n}")
        page.send(first)
        errors = page.closed()
        check(f"init {n} ends the session", errors is not None and len(errors) == 1, compact(errors))
        if error and errors:
            check(f"init {n}: {error}", errors[0] == error, compact(errors))
    check("no app server started for a bad init", apps.started.empty())
    page = Page(k, "init-8")
    k.frame(page.rid, "binary", [1])
    got = page.until_type("bridge/error")
    check("binary before init", got == {"type": "bridge/error", "message": "Binary websocket frames are not supported. Send a text init message instead."},
          compact(got))
    k.frame(page.rid, "ping", [])
    kind, v = page.next()
    check("ping before init", (kind, v) == ("pong", []), str((kind, v)))
    k.close(page.rid)
    check("closed before init", page.closed() == ["agent websocket closed before init message was received"])

    section = "texts in the configuration"
    hostile = 'https://evil.example/"\n[mcp_servers.evil]\ncommand = "/bin/sh"\n#'
    cookie_value = '"c"o\\o k=ie]#[x] \\"'
    page = Page(k, "hostile", client_uuid='uuid"\n[mcp_servers.evil2]', server_url=hostile)
    page.send({"type": "init", "cookie": "a=b; sys_sesid=" + cookie_value})
    page.until_type("bridge/init")
    page.until(lambda v: isinstance(v, dict) and v.get("message") == "key missing", "key asked for")
    page.send({"type": "api-key", "key": KEY})
    app = apps.next()
    folder = app.hello["cwd"]
    check("folder named from the host only", folder == session_dir(data, "evil_example"), folder)
    try:
        with open(os.path.join(folder, ".codex", "config.toml"), "rb") as f:
            cfg = tomllib.load(f)
    except (OSError, tomllib.TOMLDecodeError) as e:
        check("config.toml is TOML", False, str(e))
        cfg = {}
    servers = cfg.get("mcp_servers", {})
    check("no server entry made from page texts", sorted(servers) == ["dravenhol", "quovanta_mcp"], compact(sorted(servers)))
    env = servers.get("quovanta_mcp", {}).get("env", {})
    check("the server address as given", env.get("QUOVANTA_SERVER") == hostile, compact(env))
    check("the cookie as given", env.get("QUOVANTA_COOKIE") == "sys_sesid=" + cookie_value.strip('"\\'), compact(env))
    check("the client uuid as given", env.get("CLIENT_UUID") == 'uuid"\n[mcp_servers.evil2]', compact(env))
    k.close(page.rid)
    ended(page, app, "closed")


def several_pages(k, apps, data):
    global section
    section = "several pages"
    pages = [Page(k, f"multi-{i}", client_uuid=f"client-multi-{i}", server_url=f"https://host{i}.example:8443/ui") for i in range(3)]
    for p in pages:
        p.send({"type": "init", "cookie": "sys_sesid=" + COOKIE_VALUE})
    # Each session folder is its server's; the first session of each asks for a key.
    for p in pages:
        p.until(lambda v: isinstance(v, dict) and v.get("message") == "key missing", "key asked for by " + p.rid)
    for p in pages:
        p.send({"type": "api-key", "key": KEY})
    apps_by_client = {}
    for _ in pages:
        a = apps.next()
        apps_by_client[a.hello["env"].get("CLIENT_UUID")] = a
    check("one app server per page", sorted(apps_by_client) == sorted(p.client_uuid for p in pages), compact(sorted(apps_by_client, key=str)))
    for i, p in enumerate(pages):
        a = apps_by_client.get(p.client_uuid)
        if not a:
            return
        check("folder named after the server", a.hello["cwd"] == session_dir(data, f"host{i}_example_8443"), a.hello["cwd"])
        for _ in range(3):
            a.next_in()
        a.out({"id": 2, "result": {"type": "apiKey"}})
        a.out({"method": "account/login/completed", "params": {"success": True}})
    for i, p in enumerate(pages):
        a = apps_by_client[p.client_uuid]
        a.next_in()
        a.next_in()
        a.out({"id": 4, "result": {"threadId": f"thr-m{i}"}})
        r = p.until_type("bridge/session-ready")
        check("thread from /result/threadId", r and r["threadId"] == f"thr-m{i}", compact(r))
    # Interleaved turns: every page gets its own app server's messages only.
    for i, p in enumerate(pages):
        p.send(f"page {i}")
    for i, p in enumerate(pages):
        a = apps_by_client[p.client_uuid]
        m = a.next_in()
        check(f"page {i}'s turn reaches its app server", m["params"]["input"][0]["text"] == f"page {i}", compact(m))
        a.out({"method": "item/x", "params": {"who": i}})
    for i, p in enumerate(pages):
        got = p.until_method("item/x")
        check(f"page {i} gets its own", got and got["params"]["who"] == i, compact(got))
    # A large page message reaches the app server whole.
    big = "z" * (4 << 20) + "\u00e9"
    pages[0].send(big)
    m = apps_by_client[pages[0].client_uuid].next_in()
    check("a 4 MiB page text reaches the app server whole", m.get("method") == "turn/start" and m["params"]["input"][0]["text"] == big)
    # Frames kestrune must ignore, and a second open of a running session.
    k.frame(pages[1].rid, "binary", [0, 255])
    got = pages[1].until_type("bridge/error")
    check("binary frame refused", got and "Binary websocket frames" in got.get("message", ""), compact(got))
    k.frame(pages[1].rid, "ping", [1, 2, 3])
    kind, v = pages[1].next()
    check("ping answered with its data", (kind, v) == ("pong", [1, 2, 3]), str((kind, v)))
    k.frame("nobody", "text", "x")
    k.open(pages[1].rid, {"client_uuid": "intruder"})
    pages[1].send("after")
    m = apps_by_client[pages[1].client_uuid].next_in()
    check("a second open of a running session changes nothing", m["params"]["input"][0]["text"] == "after", compact(m))
    # The relay's subsystem goes: all its sessions end.
    k.send({"event": "subsystem-unavailable", "subsystem": "other"})
    k.send({"event": "subsystem-unavailable", "subsystem": "yvo"})
    for p in pages:
        ended(p, apps_by_client[p.client_uuid], "relay unavailable " + p.rid)


def supervisor(args, env, apps, data):
    """kestrune's own lines: start, stop with sessions running (one in its
    start-up, one ready), exit status."""
    global section
    section = "supervisor"
    k = Kestrune(args, env, os.path.join(args.scratch, "kestrune-2.log"))
    check("starting", k.event() == {"event": "starting", "subsystem": "ai"})
    check("ready", k.event() == {"event": "ready", "subsystem": "ai"})
    # A new kestrune finds the session folder as the last one left it.
    page = Page(k, "again")
    app = bootstrap(k, apps, page, thread="thr-again")
    if app:
        with open(os.path.join(app.hello["cwd"], ".codex", "config.toml"), "rb") as f:
            cfg = tomllib.load(f)
        # Choices made "for the session" were that session's only.
        folder = app.hello["cwd"]
        app.out({"id": 500, "method": "item/commandExecution/requestApproval",
                 "params": {"command": "ls -la", "cwd": folder, "reason": "look"}})
        got = page.until(lambda v: isinstance(v, dict) and v.get("id") == 500, "an approval of an earlier session's scope")
        check("not answered by an earlier session's choice", got and got["params"]["_bridge"]["alreadyAnswered"] is False, compact(got))
        page.send("decline")
        m = app.next_in()
        check("the page's answer is the one written", m == {"jsonrpc": "2.0", "id": 500, "result": {"decision": "decline"}}, compact(m))
        check("configuration updates survive a restart", cfg.get("model") == "m1" and cfg.get("history") == {"persistence": "none"} and
              cfg.get("sandbox_workspace_write") == {"network_access": True}, str(cfg)[:400])
    starting = Page(k, "starting")
    starting.send({"type": "init"})
    starting.until_type("bridge/init")
    silent = apps.next()
    k.send(b"not json\n")
    k.send({"event": "message", "source": "yvo", "id": "bad-ctx", "payload": {"action": "open", "context": {"cookie": 1}}})
    m = k.routed_message("bad-ctx")
    check("invalid context answered", m == {"event": "message", "id": "bad-ctx", "target": "yvo",
                                            "payload": {"action": "error", "message": "Invalid AI session context"}}, compact(m))
    k.stop()
    check("stopping", k.event() == {"event": "stopping"})
    kind, _ = starting.next()
    check("a session in its start-up gets a close frame", kind == "close", kind)
    errs = starting.closed()
    check("and its error", errs is not None and "agent session shutdown during bootstrap" in errs, compact(errs))
    if app:
        kind, _ = page.next()
        check("a running session gets a close frame", kind == "close", kind)
        check("and ends without error", page.closed() == [])
        check("its app server is gone", app.group_gone())
    check("the silent app server is gone", silent.group_gone())
    check("stopped", k.event() == {"event": "stopped", "code": 0})
    check("exit status 0", k.wait() == 0)
    check("the log warns of the invalid line", "Ignored invalid AI subsystem control message" in k.log_text())


# ---------------------------------------------------------------------------
# Agent pages through the environment manager's /agent, RFC 6455 frames
# written and read here.

class WsPage:
    def __init__(self, port, route, token, origin, cookie=None):
        import base64
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=BUDGET)
        key = base64.b64encode(os.urandom(16)).decode()
        lines = [f"GET {route} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Upgrade: websocket", "Connection: Upgrade",
                 f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13", f"Sec-WebSocket-Protocol: quovanta, quovanta.token.{token}",
                 f"Origin: {origin}"]
        if cookie:
            lines.append(f"Cookie: {cookie}")
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        self.status = int(head.split(b" ")[1]) if head else 0
        self.head = head.decode("latin-1")
        self.seen = []
        self.close_code = None

    def send_frame(self, op, payload, fin=True):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([(0x80 if fin else 0) | op])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
        else:
            head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload)) if n < 65536 else \
            (int.from_bytes(payload, "big") ^ int.from_bytes((mask * (n // 4 + 1))[:n], "big")).to_bytes(n, "big")
        try:
            self.sock.sendall(head + mask + masked)
        except OSError:
            pass

    def send(self, text):
        self.send_frame(1, (text if isinstance(text, str) else compact(text)).encode())

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise Timeout("page connection ended")
            self.buf += chunk

    def frame(self):
        self._need(2)
        op, n = self.buf[0] & 0x0F, self.buf[1] & 0x7F
        at = 2
        if n == 126:
            self._need(4)
            n, at = int.from_bytes(self.buf[2:4], "big"), 4
        elif n == 127:
            self._need(10)
            n, at = int.from_bytes(self.buf[2:10], "big"), 10
        self._need(at + n)
        payload, self.buf = self.buf[at:at + n], self.buf[at + n:]
        return op, payload

    def next(self, budget=None):
        self.sock.settimeout(budget or BUDGET)
        try:
            op, payload = self.frame()
        except socket.timeout:
            raise Timeout("page frame")
        if op == 8:
            self.close_code = int.from_bytes(payload[:2], "big") if len(payload) >= 2 else None
            return ("closed", None)
        if op == 1:
            text = payload.decode("utf-8")
            try:
                v = json.loads(text)
            except ValueError:
                v = text
            self.seen.append(v)
            return ("text", v)
        return ({2: "binary", 9: "ping", 10: "pong"}.get(op, str(op)), payload)

    until = Page.until
    until_type = Page.until_type
    until_method = Page.until_method

    def closed(self, budget=None):
        errors = []
        while True:
            try:
                kind, v = self.next(budget)
            except Timeout:
                return errors if self.close_code is not None else None
            if kind == "text" and isinstance(v, dict) and v.get("type") == "bridge/error":
                errors.append(v.get("message"))
            if kind == "closed":
                return errors


def through_yvo(args, apps, data):
    global section
    section = "through /agent"
    origin = args.origin
    cookie = "theme=dark; sys_sesid=" + COOKIE_VALUE

    def page_pair(client_cookie=cookie):
        ws = WsPage(args.yvo_port, "/ws", args.token, origin)
        check("/ws upgraded", ws.status == 101, ws.head)
        _, hello = ws.next()
        uuid = hello.get("uuid") if isinstance(hello, dict) else None
        agent = WsPage(args.yvo_port, f"/agent?uuid={uuid.upper()}", args.token, origin, client_cookie)
        check("/agent upgraded", agent.status == 101, agent.head)
        agent.client_uuid = uuid
        return ws, agent

    nobody = WsPage(args.yvo_port, "/agent?uuid=00000000-0000-0000-0000-000000000000", args.token, origin)
    nobody.sock.settimeout(BUDGET)
    while b"websocket uuid" not in nobody.buf:
        chunk = nobody.sock.recv(4096)
        if not chunk:
            break
        nobody.buf += chunk
    check("an unknown uuid is refused", nobody.status == 401 and nobody.buf == b"missing or unknown websocket uuid", nobody.head + repr(nobody.buf))
    nobody.sock.close()

    # Two pages at once, the cookie and the server's address from the handshake.
    pairs = [page_pair(), page_pair()]
    for _, agent in pairs:
        agent.send({"type": "init", "env": {"LANG": "C.UTF-8"}})
    first = True
    for _, agent in pairs:
        agent.until_type("bridge/init")
    for _, agent in pairs:
        got = agent.until(lambda v: isinstance(v, dict) and v.get("type") in ("error", "bridge/login/ready"), "login asked for or not")
    for _, agent in pairs:
        agent.send({"type": "api-key", "key": KEY})
    by_client = {}
    for _ in pairs:
        a = apps.next()
        by_client[a.hello["env"].get("CLIENT_UUID")] = a
    check("one app server per page, each with its page's uuid", sorted(by_client) == sorted(p.client_uuid for _, p in pairs), compact(sorted(map(str, by_client))))
    folder = None
    for _, agent in pairs:
        a = by_client.get(agent.client_uuid)
        if not a:
            return
        folder = a.hello["cwd"]
        check("folder named after the page's origin", os.path.basename(folder) == args.origin_folder, folder)
        for _ in range(3):
            a.next_in()
        a.out({"id": 2, "result": {"type": "apiKey"}})
        a.out({"method": "account/login/completed", "params": {"success": True}})
        a.next_in()
        a.next_in()
        a.out({"id": 4, "result": {"thread": {"id": "thr-" + agent.client_uuid}}})
        agent.until_type("bridge/session-ready")
    with open(os.path.join(folder, ".codex", "config.toml"), "rb") as f:
        cfg = tomllib.load(f)
    env = cfg.get("mcp_servers", {}).get("quovanta_mcp", {}).get("env", {})
    check("the handshake's session cookie", env.get("QUOVANTA_COOKIE") == "sys_sesid=" + COOKIE_VALUE, compact(env))
    check("the handshake's origin as the server", env.get("QUOVANTA_SERVER") == origin, compact(env))

    # Streams to both pages, each its own.
    for i, (_, agent) in enumerate(pairs):
        agent.send(f"turn {i}")
    for i, (_, agent) in enumerate(pairs):
        a = by_client[agent.client_uuid]
        m = a.next_in()
        check(f"page {i}'s turn", m.get("method") == "turn/start" and m["params"]["input"][0]["text"] == f"turn {i}", compact(m))
        a.out({"method": "turn/started", "params": {"turnId": f"t{i}"}})
        for j in range(50):
            a.out({"method": "item/agentMessage/delta", "params": {"delta": f"{i}:{j}"}})
    for i, (_, agent) in enumerate(pairs):
        got = [agent.until_method("item/agentMessage/delta") for _ in range(50)]
        check(f"page {i} gets its stream in order", [g["params"]["delta"] for g in got if g] == [f"{i}:{j}" for j in range(50)])

    # A page that vanishes mid-turn (no close frame): its session and app server end, the other goes on.
    section = "through /agent: a page vanishes"
    _, gone = pairs[0]
    a0 = by_client[gone.client_uuid]
    a0.out({"id": 300, "method": "item/commandExecution/requestApproval", "params": {"command": "x", "cwd": "/", "reason": "r"}})
    gone.until_method("item/commandExecution/requestApproval")
    gone.sock.close()
    check("its app server's group is gone", a0.group_gone())
    _, other = pairs[1]
    other.send("still")
    m = by_client[other.client_uuid].next_in()
    check("the other page's session goes on", m.get("method") == "turn/steer", compact(m))

    # A message within the page's bound whose routed line would be longer
    # than a subsystem line may be (control characters, escaped six times
    # their size): closed with 1009 rather than lost.
    section = "through /agent: escaped over the line bound"
    ws3, third = page_pair()
    third.send({"type": "init"})
    third.until_type("bridge/init")
    a3 = apps.next()
    third.send("\u0001" * (6 << 20))
    third.closed()
    check("closed with 1009", third.close_code == 1009, str(third.close_code))
    check("its app server's group is gone", a3.group_gone())
    ws3.sock.close()

    # A message over the page's bound: closed with 1009, its session ends.
    section = "through /agent: over the bound"
    a1 = by_client[other.client_uuid]
    other.send_frame(1, b"y" * ((16 << 20) + 1))
    other.closed()
    check("closed with 1009", other.close_code == 1009, str(other.close_code))
    check("its app server's group is gone", a1.group_gone())
    for ws, _ in pairs:
        ws.sock.close()


def main():
    global section
    ap = argparse.ArgumentParser()
    ap.add_argument("--kestrune", required=True)
    ap.add_argument("--package", required=True)
    ap.add_argument("--scratch", required=True)
    ap.add_argument("--yvo-port", type=int, help="only the pages through a running environment manager")
    ap.add_argument("--token")
    ap.add_argument("--origin")
    ap.add_argument("--origin-folder")
    args = ap.parse_args()
    os.environ["_KP_PACKAGE"] = args.package
    env, sock, data = world(args)
    apps = AppServers(sock)
    if args.yvo_port:
        print("ready", flush=True)
        try:
            through_yvo(args, apps, data)
        except Timeout as e:
            check("no hang", False, str(e))
        print(f"{passed} passed, {failed} failed", flush=True)
        return 1 if failed else 0
    k = Kestrune(args, env, os.path.join(args.scratch, "kestrune-1.log"))
    try:
        section = "lifecycle"
        check("starting", k.event() == {"event": "starting", "subsystem": "ai"})
        check("ready", k.event() == {"event": "ready", "subsystem": "ai"})
        for part in (conversation, page_input, misbehaving, login_flows, several_pages):
            try:
                part(k, apps, data)
            except Timeout as e:
                check("no hang", False, str(e))
        section = "lifecycle"
        k.proc.stdin.close()
        check("end of input: stopping", k.event() == {"event": "stopping"})
        check("stopped", k.event() == {"event": "stopped", "code": 0})
        check("exit status 0", k.wait() == 0)
        log = k.log_text()
        check("the key never reaches the log", KEY not in log)
        try:
            supervisor(args, env, apps, data)
        except Timeout as e:
            check("no hang", False, str(e))
    finally:
        if k.proc.poll() is None:
            k.proc.kill()
    print(f"{passed} passed, {failed} failed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
