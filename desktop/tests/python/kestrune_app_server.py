#!/usr/bin/env python3
"""An agent app server that does what its controller says, for
kestrune_peer_check.py. kestrune starts it (CODEX_APP_SERVER_BIN) with
`--listen stdio://`; it connects to the Unix socket named by
KESTRUNE_PEER_SOCKET and from then on:

- tells the controller how it was started:
  {"hello": {"argv", "cwd", "env", "pid", "pgid", "umask"}};
- hands on every line kestrune writes to its standard input as
  {"in": text} (or {"in_bytes": hex} when it is not UTF-8), and {"eof": true}
  when the input ends;
- carries out the controller's commands, one JSON object a line:
  {"out": text}            write text and a line feed on standard output
  {"raw": hex}             write these bytes on standard output as they are
  {"big": n}               write a line of n "x" characters and a line feed
  {"err": text}            write text and a line feed on standard error
  {"close_stdout": true}   close standard output, keep running
  {"close_stdin": true}    close standard input, keep running
  {"child": true}          start a process of its own that waits (as an MCP
                           server would), answered with {"child": pid}
  {"ignore_term": true}    ignore SIGTERM from now on
  {"exit": code}           exit with that status
  {"crash": true}          end itself with SIGKILL
  {"flood": text}          write text as a line again and again, until it
                           cannot write any more (its output closed)
  {"stall": true}          stop reading standard input (kestrune's writes
                           then fill the pipe and wait)
  {"unstall": true}        read it again
  {"ping": x}              answered with {"pong": x} once what came before
                           has been done
It never interprets the JSON-RPC lines itself: the controller is the app
server's mind.
"""
import json
import os
import select
import signal
import socket
import subprocess
import sys
import threading


def main():
    path = os.environ["KESTRUNE_PEER_SOCKET"]
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.connect(path)
    lock = threading.Lock()

    def tell(obj):
        data = (json.dumps(obj, separators=(",", ":")) + "\n").encode()
        with lock:
            try:
                conn.sendall(data)
            except OSError:
                pass

    tell({"hello": {"argv": sys.argv[1:], "cwd": os.getcwd(), "env": dict(os.environ), "pid": os.getpid(),
                    "pgid": os.getpgid(0), "umask": current_umask()}})
    stdout = sys.stdout.buffer

    reading = threading.Event()
    reading.set()
    # The reader leaves its wait on the input when told to (a file a thread
    # waits on stays open until the wait ends, even once closed).
    wake_r, wake_w = os.pipe()
    reader_done = threading.Event()

    def read_input():
        # Reads only once the input is readable and reading is on, so that a
        # stall leaves everything kestrune writes afterwards in the pipe.
        pending = b""
        while True:
            ready, _, _ = select.select([0, wake_r], [], [])
            if wake_r in ready:
                reader_done.set()
                return
            reading.wait()
            chunk = os.read(0, 1 << 16)
            if not chunk:
                if pending:
                    hand_on(pending)
                tell({"eof": True})
                return
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                hand_on(line)

    def hand_on(line):
        try:
            tell({"in": line.decode("utf-8")})
        except UnicodeDecodeError:
            tell({"in_bytes": line.hex()})

    threading.Thread(target=read_input, daemon=True).start()
    reader = conn.makefile("rb")
    children = []
    for raw in reader:
        cmd = json.loads(raw)
        try:
            if "out" in cmd:
                stdout.write(cmd["out"].encode() + b"\n")
                stdout.flush()
            elif "raw" in cmd:
                stdout.write(bytes.fromhex(cmd["raw"]))
                stdout.flush()
            elif "big" in cmd:
                chunk = b"x" * (1 << 20)
                left = cmd["big"]
                while left > 0:
                    stdout.write(chunk[: min(left, len(chunk))])
                    left -= len(chunk)
                stdout.write(b"\n")
                stdout.flush()
            elif "err" in cmd:
                sys.stderr.write(cmd["err"] + "\n")
                sys.stderr.flush()
            elif "close_stdout" in cmd:
                stdout.close()
                os.close(1)
            elif "close_stdin" in cmd:
                os.write(wake_w, b"x")
                reader_done.wait()
                os.close(0)
                tell({"stdin_closed": True})
            elif "child" in cmd:
                child = subprocess.Popen([sys.executable, "-c", "import time\nwhile True: time.sleep(60)"],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                children.append(child)
                tell({"child": child.pid})
            elif "ignore_term" in cmd:
                signal.signal(signal.SIGTERM, signal.SIG_IGN)
                tell({"ignoring": True})
            elif "exit" in cmd:
                os._exit(cmd["exit"])
            elif "crash" in cmd:
                os.kill(os.getpid(), signal.SIGKILL)
            elif "flood" in cmd:
                line = cmd["flood"].encode() + b"\n"
                block = line * max(1, (1 << 16) // len(line))
                threading.Thread(target=flood, args=(stdout, block), daemon=True).start()
            elif "stall" in cmd:
                reading.clear()
                tell({"stalled": True})
            elif "unstall" in cmd:
                reading.set()
            elif "ping" in cmd:
                tell({"pong": cmd["ping"]})
        except (BrokenPipeError, OSError) as e:
            tell({"write_error": str(e)})
    # The controller went away: nothing more to do.
    os._exit(0)


def flood(stdout, block):
    try:
        while True:
            stdout.write(block)
    except (OSError, ValueError):
        pass


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


if __name__ == "__main__":
    main()
