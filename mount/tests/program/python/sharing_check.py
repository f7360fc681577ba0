#!/usr/bin/env python3
"""Files shared between processes, as editors and build tools share them.

    sharing_check.py DIR

Prints a transcript of what each step gave, for the caller to compare with
the transcript of the same run in a local folder:

- the atomic save idiom: a temporary file made in the same folder
  (tempfile.mkstemp), written, fsynced and moved over the file with
  os.replace, three times, while another process holds the old file open
  and reads it to its end only after the saves;
- flock(2) and fcntl(2) record locks: a second process's non-blocking
  attempts against a held lock of either kind, F_GETLK's answer about the
  holder, and a second process blocked on a lock that gets it once the
  holder lets go (every wait here ends: a hang is a failure of the caller's
  own run).

Exit status 0 when every step ran (their outcomes are in the transcript),
1 on a step that could not be made at all.
"""

import errno
import fcntl
import os
import struct
import subprocess
import sys
import tempfile

OLD = b"old text\n" * 30000
HIDDEN = ".voduzo-removed-"


def report(*words):
    print(*words, flush=True)


def atomic_saves(folder):
    path = os.path.join(folder, "settings.json")
    with open(path, "wb") as out:
        out.write(OLD)
    # The reader opens the old file, reads a little, says so and waits for
    # a line on its standard input before it reads the rest.
    reader = subprocess.Popen(
        [sys.executable, "-c", (
            "import sys\n"
            "f = open(sys.argv[1], 'rb')\n"
            "first = f.read(4096)\n"
            "print('opened', flush=True)\n"
            "sys.stdin.readline()\n"
            "whole = first + f.read()\n"
            "print('the reader read', len(whole), 'bytes, the old text:', whole == sys.argv[2].encode() * 30000)\n"
        ), path, "old text\n"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    report("reader:", reader.stdout.readline().strip())
    for round in range(3):
        fd, temporary = tempfile.mkstemp(dir=folder, prefix=".settings.", suffix=".tmp")
        with os.fdopen(fd, "wb") as out:
            out.write(b"saved %d\n" % round * (10000 + round))
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, path)
        with open(path, "rb") as saved:
            report("save", round, "reads back:", saved.read() == b"saved %d\n" % round * (10000 + round))
    out, _ = reader.communicate("go\n")
    report(out.strip(), "status", reader.returncode)
    # The drive's hidden name of the old file may show a moment longer: the
    # kernel's release of the reader's handle comes after its exit (the
    # caller waits for it to go).
    report("left in the folder:", sorted(name for name in os.listdir(folder) if not name.startswith(HIDDEN)))


OTHER = r"""
import errno, fcntl, os, struct, sys
fd = os.open(sys.argv[1], os.O_RDWR)
def attempt(name, call):
    try:
        call()
        print(name, "granted", flush=True)
    except OSError as error:
        print(name, errno.errorcode[error.errno], flush=True)
attempt("flock shared", lambda: fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB))
fcntl.flock(fd, fcntl.LOCK_UN)
attempt("flock exclusive", lambda: fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB))
fcntl.flock(fd, fcntl.LOCK_UN)
attempt("record read lock", lambda: fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB, 100, 0))
attempt("record write lock elsewhere", lambda: fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 100, 1000))
fcntl.lockf(fd, fcntl.LOCK_UN, 0, 0)
query = struct.pack("hhqqi", fcntl.F_WRLCK, os.SEEK_SET, 0, 100, 0)
kind, _, start, length, pid = struct.unpack("hhqqi", fcntl.fcntl(fd, fcntl.F_GETLK, query))
print("F_GETLK: type", {fcntl.F_UNLCK: "unlocked", fcntl.F_RDLCK: "read", fcntl.F_WRLCK: "write"}[kind],
      "start", start if kind != fcntl.F_UNLCK else "-", "length", length if kind != fcntl.F_UNLCK else "-",
      "held by the holder:", pid == int(sys.argv[2]) if kind != fcntl.F_UNLCK else "-", flush=True)
"""

WAITER = r"""
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
print("waiting", flush=True)
if sys.argv[2] == "flock":
    fcntl.flock(fd, fcntl.LOCK_EX)
else:
    fcntl.lockf(fd, fcntl.LOCK_EX)
print("got the lock", flush=True)
"""


def locks(folder):
    path = os.path.join(folder, "locked")
    with open(path, "wb") as out:
        out.write(b"x" * 4096)
    held = [
        ("an exclusive flock", lambda fd: fcntl.flock(fd, fcntl.LOCK_EX)),
        ("a shared flock", lambda fd: fcntl.flock(fd, fcntl.LOCK_SH)),
        ("a record write lock on bytes 0-99", lambda fd: fcntl.lockf(fd, fcntl.LOCK_EX, 100, 0)),
        ("a record read lock on bytes 0-99", lambda fd: fcntl.lockf(fd, fcntl.LOCK_SH, 100, 0)),
    ]
    for name, take in held:
        fd = os.open(path, os.O_RDWR)
        try:
            take(fd)
            report("holding", name)
        except OSError as error:
            report("holding", name, "refused:", errno.errorcode[error.errno])
            os.close(fd)
            continue
        other = subprocess.run([sys.executable, "-c", OTHER, path, str(os.getpid())], capture_output=True, text=True)
        for line in other.stdout.splitlines():
            report("  another process:", line)
        if other.returncode != 0:
            report("  another process failed:", other.stderr.strip())
        os.close(fd)
    for kind in ("flock", "record"):
        fd = os.open(path, os.O_RDWR)
        if kind == "flock":
            fcntl.flock(fd, fcntl.LOCK_EX)
        else:
            fcntl.lockf(fd, fcntl.LOCK_EX)
        waiter = subprocess.Popen([sys.executable, "-c", WAITER, path, kind], stdout=subprocess.PIPE, text=True)
        report(kind, "waiter:", waiter.stdout.readline().strip())
        os.close(fd)
        out, _ = waiter.communicate()
        report(kind, "waiter once let go:", out.strip(), "status", waiter.returncode)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    folder = sys.argv[1]
    try:
        report("-- the atomic save idiom")
        atomic_saves(folder)
        report("-- locks")
        locks(folder)
    except OSError as error:
        print("a step failed:", error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
