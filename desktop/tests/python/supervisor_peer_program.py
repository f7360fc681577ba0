"""A subsystem program written from the subsystem protocol, for
supervisor_peer_check.py (which copies it into each package it makes, with
the interpreter on its first line).

It reads "plan.json" in its working folder (the package folder, where the
supervisor starts it) and runs the plan's steps in order; every line it gets
on standard input is kept, and written to the plan's log as
{"in": <the line's text, latin-1>} (long lines as {"in_len": n, "sha": ...}).
Its own notes go to the log as {"note": ...}.

Steps ("do"):
  ready        the ready line (members from the step: "instanceId", "subsystem",
               "protocolVersion"; defaults: a fresh UUID, the plan's id, 1)
  report       notes its arguments, working folder and the variables "env"
  line         one JSON value ("obj") as compact JSON and a line feed
  raw          bytes ("hex") as they are (on "stream" stderr when it says so)
  status       {"event":"status","message":...}
  message      {"event":"message","target":...,"id":...,"payload":...}
  many         "count" messages to "target" (ids "<prefix><n>") in one write
  big          a message to "target" whose line is "size" bytes long (line feed
               not counted), its payload a string of "x"
  flood        "bytes" bytes (rounded up to whole lines) of 1000-byte text lines on "stream" (stdout or
               stderr), then nothing
  wait         until a line read is (or, with "prefix", begins with) "line";
               "count" such lines with "prefix"
  background   runs "steps" on a thread of their own
  note         writes "note" to the log
  wait_file    until the file "path" exists
  pidfile      writes its process id to "path"
  child        starts a child that sleeps ("leave": in a session of its own);
               its pid goes to "pidfile"
  close_stdin  closes standard input (nothing is read after it)
  sigterm      notes SIGTERM in the log instead of ending
  exit         ends with "code"
  crash        ends by SIGKILL sent to itself
  serve        reads until the stop line or the end of input (plan: "echo" sends
               each message back to its source; "ignore_stop" reads on after
               the stop line; "drain" answers a drain request: "ack" with the
               plan's receipts, "replayed", or "silent")
  hang         sleeps until killed, reading nothing
"""

import hashlib
import json
import os
import signal
import subprocess
import sys
import threading
import time
import uuid

plan = json.load(open("plan.json"))
log = open(plan["log"], "ab", buffering=0)
out = sys.stdout.buffer
lock = threading.Condition()
received = []  # every line read, as bytes without its line feed
input_ended = False


def note(value):
    log.write(json.dumps({"note": value}).encode() + b"\n")


def write(data):
    out.write(data)
    out.flush()


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def line(value):
    write(compact(value) + b"\n")


def record(raw):
    if len(raw) < 4096:
        entry = {"in": raw.decode("latin-1")}
    else:
        entry = {"in_len": len(raw), "sha": hashlib.sha256(raw).hexdigest(), "head": raw[:200].decode("latin-1")}
    log.write(json.dumps(entry).encode() + b"\n")


def reader():
    global input_ended
    stdin = sys.stdin.buffer
    while True:
        raw = stdin.readline()
        if not raw:
            break
        raw = raw[:-1] if raw.endswith(b"\n") else raw
        record(raw)
        with lock:
            received.append(raw)
            lock.notify_all()
        handle(raw)
    with lock:
        input_ended = True
        lock.notify_all()


instance = None
stop_seen = threading.Event()


def handle(raw):
    try:
        value = json.loads(raw)
    except ValueError:
        return
    if not isinstance(value, dict):
        return
    event = value.get("event")
    if event == "stop":
        stop_seen.set()
    elif event == "message" and plan.get("echo") and value.get("source"):
        line({"event": "message", "target": value["source"], "id": value.get("id"), "payload": value.get("payload")})
    elif event == "drain":
        answer_drain(value)


def answer_drain(request):
    how = plan.get("drain", "silent")
    if how == "silent":
        return
    seq = 0
    unverified = 0
    for verified in plan.get("receipts", []):
        seq += 1
        unverified += 0 if verified else 1
        line({"event": "drain-receipt", "id": request["id"], "instanceId": request["instanceId"], "receiptSeq": seq,
              "connectionId": str(uuid.uuid4()), "code": "closed", "verified": verified})
    summary = {"event": "drained", "id": request["id"], "instanceId": request["instanceId"], "subsystem": plan["id"],
               "receiptCount": seq, "unverifiedCount": unverified, "verified": True}
    if how == "replayed":
        summary["replayed"] = True
    line(summary)


def wait_for(step):
    want = step["line"].encode()
    prefix = step.get("prefix", False)
    count = step.get("count", 1)
    seen = 0
    at = 0
    with lock:
        while True:
            while at < len(received):
                got = received[at]
                at += 1
                if got.startswith(want) if prefix else got == want:
                    seen += 1
                    if seen >= count:
                        return True
            if input_ended:
                note("input ended while waiting for " + step["line"][:200])
                return False
            lock.wait()


def run(step):
    do = step["do"]
    if do == "ready":
        ready = {"event": "ready", "subsystem": step.get("subsystem", plan["id"]),
                 "protocolVersion": step.get("protocolVersion", 1), "instanceId": step.get("instanceId", str(uuid.uuid4()))}
        for key in step.get("without", []):
            ready.pop(key, None)
        line(ready)
    elif do == "report":
        note({"argv": sys.argv[1:], "cwd": os.getcwd(), "env": {k: os.environ.get(k) for k in step["env"]}})
    elif do == "line":
        line(step["obj"])
    elif do == "raw":
        if step.get("stream") == "stderr":
            sys.stderr.buffer.write(bytes.fromhex(step["hex"]))
            sys.stderr.buffer.flush()
        else:
            write(bytes.fromhex(step["hex"]))
    elif do == "status":
        line({"event": "status", "message": step["message"]})
    elif do == "message":
        message = {"event": "message", "target": step["target"], "id": step["id"], "payload": step.get("payload")}
        write(compact(message) + b"\n")
    elif do == "many":
        prefix = step.get("prefix", "m")
        write(b"".join(compact({"event": "message", "target": step["target"], "id": f"{prefix}{n}", "payload": {"n": n}}) + b"\n"
                       for n in range(step["count"])))
    elif do == "big":
        head = b'{"event":"message","target":' + compact(step["target"]) + b',"id":' + compact(step["id"]) + b',"payload":"'
        tail = b'"}'
        write(head + b"x" * (step["size"] - len(head) - len(tail)) + tail + b"\n")
    elif do == "flood":
        stream = out if step["stream"] == "stdout" else sys.stderr.buffer
        chunk = (b"f" * 999 + b"\n") * 64
        left = -(-step["bytes"] // 1000) * 1000
        while left > 0:
            stream.write(chunk[:left])
            left -= len(chunk)
        stream.flush()
    elif do == "wait":
        if not wait_for(step):
            sys.exit(4)
    elif do == "background":
        threading.Thread(target=lambda: [run(s) for s in step["steps"]], daemon=True).start()
    elif do == "wait_file":
        while not os.path.exists(step["path"]):
            time.sleep(0.01)
    elif do == "pidfile":
        with open(step["path"], "w") as f:
            f.write(str(os.getpid()))
    elif do == "note":
        note(step["note"])
    elif do == "child":
        child = subprocess.Popen([sys.executable, "-c", "import time\nwhile True: time.sleep(60)"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=step.get("leave", False))
        with open(step["pidfile"], "w") as f:
            f.write(str(child.pid))
    elif do == "close_stdin":
        os.close(0)
    elif do == "sigterm":
        signal.signal(signal.SIGTERM, lambda *_: note("SIGTERM"))
    elif do == "exit":
        sys.stdout.flush()
        os._exit(step["code"])
    elif do == "crash":
        os.kill(os.getpid(), signal.SIGKILL)
    elif do == "hang":
        while True:
            time.sleep(60)
    elif do == "serve":
        while True:
            with lock:
                while not input_ended and not stop_seen.is_set():
                    lock.wait(0.5)
                ended = input_ended
            if stop_seen.is_set():
                if not plan.get("ignore_stop"):
                    note("stopping")
                    sys.stdout.flush()
                    os._exit(0)
                note("stop ignored")
                while True:
                    time.sleep(60)
            if ended:
                note("input ended")
                os._exit(0)


if not plan.get("no_reader"):
    threading.Thread(target=reader, daemon=True).start()
for step in plan["steps"]:
    run(step)
os._exit(0)
