#!/usr/bin/env python3
"""Differential check of a folder on the drive against a local folder.

The same random sequence of file operations (hypothesis's stateful testing)
runs in a folder on the mounted drive and in a folder of a local file system,
the reference; every outcome is compared: the values returned, the bytes read,
sizes and types, listings, and failures by their errno class.

    fs_model_check.py --drive DIR --reference DIR [--seeds 1,2] [--steps 30]
                      [--examples 24] [--shrink] [--regressions-only]

Exit status 0 when every sequence matched, 1 with the first difference (and
the steps that led to it) on standard error, 2 on a usage error.

What the drive does differently by design is left out or mapped where the
operation is made (see the comments there): permission bits, times, link
counts, hard and symbolic links, and the hidden name a file unlinked or
renamed over while open has on the drive until its last handle goes.
"""

import argparse
import errno
import os
import random
import stat
import sys

from hypothesis import HealthCheck, Phase, seed, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, precondition, rule, run_state_machine_as_test

# A small name space, so that operations meet: the same few names are made
# files and folders, nested one level, renamed over one another.
PATHS = ["f", "g", "d", "e", "d/f", "d/g", "e/f", "d/h/f"]
FOLDERS = ["", "d", "e", "d/h"]

# Failures compared by class: the pairs a POSIX file system may choose between
# for one condition count as one.
ERRNO_CLASS = {
    # rmdir of a folder with entries, a folder renamed over one with entries.
    errno.ENOTEMPTY: "exists-or-not-empty",
    errno.EEXIST: "exists-or-not-empty",
    errno.EPERM: "denied",
    errno.EACCES: "denied",
}

# The open flags a program combines (access mode, then creation and size).
ACCESS = {"r": os.O_RDONLY, "w": os.O_WRONLY, "rw": os.O_RDWR}
EXTRA = {
    "": 0,
    "creat": os.O_CREAT,
    "creat|excl": os.O_CREAT | os.O_EXCL,
    "trunc": os.O_TRUNC,
    "creat|trunc": os.O_CREAT | os.O_TRUNC,
    "append": os.O_APPEND,
    "creat|append": os.O_CREAT | os.O_APPEND,
}

# Bounds of one step: writes up to a little over a megabyte (past the
# drive's read and write block sizes), sizes up to 3 MiB.
WRITE_LENGTHS = st.one_of(st.integers(0, 5000), st.sampled_from([4096, 65536 + 3, 131072, 300001, 1048576 + 17]))
HOLE = st.one_of(st.integers(1, 5000), st.sampled_from([65536, 1048576 + 5]))
LARGEST = 3 * 1048576


# A file unlinked or renamed over while open stays under this name in its
# folder (or, once that folder is removed, in the folder above) until its
# last handle goes; the kernel's release of a closed handle reaches the
# drive after close(2) has returned, so listings on the drive may show it a
# moment longer.
REMOVED_PREFIX = ".voduzo-removed-"


class Difference(AssertionError):
    pass


def shown(names):
    return sorted(name for name in names if not name.startswith(REMOVED_PREFIX))


def outcome_of(call):
    """What a call gives: ("ok", value) or ("error", errno class)."""
    try:
        return ("ok", call())
    except OSError as error:
        return ("error", ERRNO_CLASS.get(error.errno, errno.errorcode.get(error.errno, str(error.errno))))


def payload(length, salt):
    return random.Random(salt).randbytes(length)


class Handle:
    def __init__(self, drive_fd, reference_fd, path, flags):
        self.fds = (drive_fd, reference_fd)
        self.path = path
        self.flags = flags
        # Its file was unlinked: the handle names no path any more.
        self.unlinked = False

    def __repr__(self):
        return f"<{self.path}{' unlinked' if self.unlinked else ''} {self.flags}>"

    def below(self, path):
        return not self.unlinked and (self.path == path or self.path.startswith(path + "/"))


class Pair:
    """One folder on the drive and one reference folder; each operation runs
    on both and the outcomes must be the same."""

    def __init__(self, drive, reference, log):
        self.roots = (drive, reference)
        self.handles = []
        self.log = log

    def at(self, side, path):
        return os.path.join(self.roots[side], path) if path else self.roots[side]

    def both(self, what, call):
        """call(side) on the drive (0) and on the reference (1)."""
        got = outcome_of(lambda: call(0))
        expected = outcome_of(lambda: call(1))
        self.log.append(f"{what}: {summary(expected)}")
        if got != expected:
            raise Difference(f"{what}: the drive gave {summary(got)}, a local file system {summary(expected)}")
        return expected

    # Names

    def open(self, path, access, extra):
        if access == "r" and "trunc" in extra:
            # POSIX leaves O_TRUNC on a read-only open unspecified: Linux
            # truncates, the drive opens the file as it is.
            extra = extra.replace("trunc", "").strip("|")
        flags = ACCESS[access] | EXTRA[extra]
        label = f"open {path} {access}{'|' + extra if extra else ''}"
        fds = [None, None]

        def call(side):
            fds[side] = os.open(self.at(side, path), flags, 0o644)
            return "opened"

        got = outcome_of(lambda: call(0))
        expected = outcome_of(lambda: call(1))
        self.log.append(f"{label}: {summary(expected)}")
        if got != expected:
            for fd in fds:
                if fd is not None:
                    os.close(fd)
            raise Difference(f"{label}: the drive gave {summary(got)}, a local file system {summary(expected)}")
        if expected[0] == "ok":
            handle = Handle(fds[0], fds[1], path, f"{access}{'|' + extra if extra else ''}")
            self.handles.append(handle)
            if stat.S_ISDIR(os.fstat(fds[1]).st_mode):
                # A folder's handle is only compared as opened: where it
                # seeks to and what it reads are the file system's own.
                self.fstat(handle)
                self.close(handle)

    def stat(self, path):
        # Permission bits, times, owners and link counts are the host's and
        # the drive's own; the type and, for a file, the size are compared.
        self.both(f"stat {path}", lambda side: kind_and_size(os.stat(self.at(side, path))))

    def listdir(self, path):
        self.both(f"list {path or '.'}", lambda side: shown(os.listdir(self.at(side, path))))

    def mkdir(self, path):
        self.both(f"mkdir {path}", lambda side: os.mkdir(self.at(side, path)))

    def rmdir(self, path):
        self.both(f"rmdir {path}", lambda side: os.rmdir(self.at(side, path)))

    def unlink(self, path):
        # Handles of the file stay usable on both sides and are compared on.
        self.both(f"unlink {path}", lambda side: os.unlink(self.at(side, path)))
        for handle in self.handles:
            if handle.below(path):
                handle.unlinked = True

    def rename(self, source, target):
        result = self.both(f"rename {source} {target}", lambda side: os.rename(self.at(side, source), self.at(side, target)))
        if result[0] == "ok" and source != target:
            # A handle open on the source follows it (both sides keep
            # the descriptor); one on what was at the target keeps that
            # file, which no name leads to any more.
            for handle in self.handles:
                if handle.below(target) and not handle.below(source):
                    handle.unlinked = True
            for handle in self.handles:
                if handle.below(source):
                    handle.path = target + handle.path[len(source):]

    def content(self, path):
        """The whole file as a fresh open reads it, and its size by name."""

        def call(side):
            with open(self.at(side, path), "rb") as f:
                data = f.read()
            return (len(data), data, os.stat(self.at(side, path)).st_size)

        result = self.both_bytes(f"read whole {path}", call)
        return result

    def both_bytes(self, what, call):
        got = outcome_of(lambda: call(0))
        expected = outcome_of(lambda: call(1))
        self.log.append(f"{what}: {summary(expected)}")
        if got != expected:
            raise Difference(f"{what}: the drive gave {summary(got)}, a local file system {summary(expected)}"
                             + first_difference(got, expected))
        return expected

    # Handles

    def write(self, handle, place, amount, length, salt):
        """A write inside the file, at its end, past it (a hole), or at the
        handle's position."""
        size = os.fstat(handle.fds[1]).st_size
        if place == "inside":
            offset = min(amount, size)
        elif place == "end":
            offset = size
        elif place == "hole":
            offset = size + amount
        else:
            offset = None
        if offset is not None and offset + length > LARGEST:
            offset = max(0, LARGEST - length)
        data = payload(length, salt)
        if offset is None:
            self.both(f"write {handle} {length} bytes at the position", lambda side: os.write(handle.fds[side], data))
        else:
            self.both(f"pwrite {handle} {length} bytes at {offset} ({place})",
                      lambda side: os.pwrite(handle.fds[side], data, offset))

    def read(self, handle, place, amount, length):
        size = os.fstat(handle.fds[1]).st_size
        offset = {"inside": min(amount, size), "end": size, "hole": size + amount}.get(place)

        def call(side):
            if offset is None:
                data = os.read(handle.fds[side], length)
            else:
                data = os.pread(handle.fds[side], length, offset)
            return (len(data), data)

        self.both_bytes(f"read {handle} {length} bytes at {offset if offset is not None else 'the position'}", call)

    def seek(self, handle, whence, amount):
        self.both(f"seek {handle} {amount} from {whence}",
                  lambda side: os.lseek(handle.fds[side], amount, {"set": os.SEEK_SET, "cur": os.SEEK_CUR,
                                                                   "end": os.SEEK_END}[whence]))

    def truncate(self, handle, size):
        self.both(f"ftruncate {handle} to {size}", lambda side: os.ftruncate(handle.fds[side], size))

    def fsync(self, handle):
        self.both(f"fsync {handle}", lambda side: os.fsync(handle.fds[side]))

    def fstat(self, handle):
        self.both(f"fstat {handle}", lambda side: kind_and_size(os.fstat(handle.fds[side])))

    def close(self, handle):
        self.handles.remove(handle)
        self.both(f"close {handle}", lambda side: os.close(handle.fds[side]))

    def close_all(self):
        while self.handles:
            self.close(self.handles[-1])

    def tree(self):
        """Every name below the folder with its type and size, compared."""

        def call(side):
            found = []
            root = self.roots[side]
            for folder, names, files in os.walk(root):
                names.sort()
                for name in sorted(names):
                    found.append((os.path.relpath(os.path.join(folder, name), root), "folder"))
                for name in shown(files):
                    found.append((os.path.relpath(os.path.join(folder, name), root),
                                  os.stat(os.path.join(folder, name)).st_size))
            return found

        self.both("the whole tree", call)


def kind_and_size(figures):
    # A folder's size is the file system's own (a local one counts blocks).
    if stat.S_ISDIR(figures.st_mode):
        return "folder"
    if stat.S_ISREG(figures.st_mode):
        return f"file of {figures.st_size} bytes"
    return "other"


def summary(result):
    kind, value = result
    if kind == "error":
        return f"error {value}"
    if isinstance(value, tuple) and len(value) >= 2 and isinstance(value[1], bytes):
        return f"{value[0]} bytes" + (f" (size {value[2]})" if len(value) > 2 else "")
    return repr(value)


def first_difference(got, expected):
    if got[0] != "ok" or expected[0] != "ok":
        return ""
    a, b = got[1][1], expected[1][1]
    for i in range(min(len(a), len(b))):
        if a[i] != b[i]:
            return f"; first different byte at {i}: {a[i]:#x} against {b[i]:#x}"
    return ""


VERBOSE = False


class Counter:
    value = 0


def machine_for(drive, reference, log):
    class DriveAgainstLocal(RuleBasedStateMachine):
        def __init__(self):
            super().__init__()
            Counter.value += 1
            name = f"run{Counter.value}"
            os.mkdir(os.path.join(drive, name))
            os.mkdir(os.path.join(reference, name))
            log.clear()
            self.pair = Pair(os.path.join(drive, name), os.path.join(reference, name), log)

        def pick(self, index):
            return self.pair.handles[index % len(self.pair.handles)]

        @initialize(folders=st.sets(st.sampled_from(["d", "e"])))
        def start(self, folders):
            for folder in sorted(folders):
                self.pair.mkdir(folder)

        @rule(path=st.sampled_from(PATHS), access=st.sampled_from(sorted(ACCESS)), extra=st.sampled_from(sorted(EXTRA)))
        def open(self, path, access, extra):
            if len(self.pair.handles) < 4:
                self.pair.open(path, access, extra)

        @precondition(lambda self: self.pair.handles)
        @rule(index=st.integers(0, 3))
        def second_reader(self, index):
            # A second handle on a file another handle writes.
            if len(self.pair.handles) < 4 and not self.pick(index).unlinked:
                self.pair.open(self.pick(index).path, "r", "")

        @precondition(lambda self: self.pair.handles)
        @rule(index=st.integers(0, 3), place=st.sampled_from(["inside", "end", "hole", "position"]),
              amount=HOLE, length=WRITE_LENGTHS, salt=st.integers(0, 1000))
        def write(self, index, place, amount, length, salt):
            self.pair.write(self.pick(index), place, amount, length, salt)

        @precondition(lambda self: self.pair.handles)
        @rule(index=st.integers(0, 3), place=st.sampled_from(["inside", "end", "hole", "position"]),
              amount=st.integers(0, 70000), length=st.sampled_from([1, 100, 4096, 65536, 200000, 1 << 22]))
        def read(self, index, place, amount, length):
            self.pair.read(self.pick(index), place, amount, length)

        @precondition(lambda self: self.pair.handles)
        @rule(index=st.integers(0, 3), whence=st.sampled_from(["set", "cur", "end"]), amount=st.integers(0, 70000))
        def seek(self, index, whence, amount):
            self.pair.seek(self.pick(index), whence, amount)

        @precondition(lambda self: self.pair.handles)
        @rule(index=st.integers(0, 3),
              size=st.one_of(st.integers(0, 70000), st.sampled_from([0, 1048576 + 1, 2 * 1048576 + 9])))
        def truncate(self, index, size):
            self.pair.truncate(self.pick(index), size)

        @precondition(lambda self: self.pair.handles)
        @rule(index=st.integers(0, 3))
        def fsync(self, index):
            self.pair.fsync(self.pick(index))

        @precondition(lambda self: self.pair.handles)
        @rule(index=st.integers(0, 3))
        def fstat(self, index):
            self.pair.fstat(self.pick(index))

        @precondition(lambda self: self.pair.handles)
        @rule(index=st.integers(0, 3))
        def close(self, index):
            self.pair.close(self.pick(index))

        @rule(operation=st.sampled_from(["stat", "content", "mkdir", "rmdir", "unlink"]),
              path=st.sampled_from(PATHS))
        def on_name(self, operation, path):
            getattr(self.pair, operation)(path)

        @rule(path=st.sampled_from(FOLDERS))
        def listdir(self, path):
            self.pair.listdir(path)

        @rule(source=st.sampled_from(PATHS), to=st.sampled_from(PATHS))
        def rename(self, source, to):
            self.pair.rename(source, to)

        def teardown(self):
            # Everything written is checked once more after the last close.
            self.pair.close_all()
            self.pair.tree()
            for path in PATHS:
                if os.path.isfile(self.pair.at(1, path)):
                    self.pair.content(path)
            if VERBOSE:
                print("example:\n  " + "\n  ".join(log), file=sys.stderr)

    return DriveAgainstLocal


class At:
    """The handle at an index of the open handles, in a regression case."""

    def __init__(self, index):
        self.index = index


# Sequences found by the random runs, kept as they were shrunk: each a list of
# Pair method calls.
REGRESSIONS = {
    # A reader opened while the writer's bytes were still gathered (not on
    # the host yet) took the host's size and read nothing.
    "reader-while-gathering": [
        ("open", "f", "w", "creat"),
        ("write", At(0), "end", 0, 100, 1),
        ("open", "f", "r", ""),
        ("read", At(1), "inside", 0, 4096),
        ("fstat", At(1)),
        ("content", "f"),
    ],
    # A listing of the folder while a file's bytes were still gathered gave
    # the kernel the host's size: fstat showed it, and a write after a seek
    # to the end went over the file's first bytes.
    "listing-while-gathering": [
        ("open", "f", "rw", "creat"),
        ("write", At(0), "end", 0, 5000, 2),
        ("listdir", ""),
        ("fstat", At(0)),
        ("seek", At(0), "end", 0),
        ("write", At(0), "position", 0, 10, 3),
        ("content", "f"),
    ],
    # A file unlinked while open lost its content for its handles: their
    # writes and reads failed (ENOENT), as stress-ng's file stressors found.
    # Its folder removed after it (rm -r) is removed.
    "unlinked-while-open": [
        ("mkdir", "d"),
        ("open", "d/f", "rw", "creat"),
        ("write", At(0), "end", 0, 5000, 1),
        ("open", "d/f", "r", ""),
        ("unlink", "d/f"),
        ("write", At(0), "end", 0, 70000, 2),
        ("read", At(1), "inside", 0, 4096),
        ("open", "d/f", "w", "creat"),
        ("write", At(2), "end", 0, 10, 3),
        ("close", At(2)),
        ("content", "d/f"),
        ("unlink", "d/f"),
        ("rmdir", "d"),
        ("fstat", At(1)),
        ("read", At(1), "inside", 70000, 9000),
        ("listdir", ""),
    ],
    # A file renamed over another while the other's handle still gathered
    # writes: they went to the host at that handle's close, into the file
    # that had taken the name. And the other's handle read and wrote that
    # file afterwards.
    "renamed-over-while-gathering": [
        ("open", "d", "w", "creat"),
        ("write", At(0), "end", 0, 100, 1),
        ("open", "g", "w", "creat"),
        ("write", At(1), "end", 0, 300, 2),
        ("rename", "g", "d"),
        ("content", "d"),
        ("write", At(0), "inside", 0, 50, 3),
        ("fstat", At(0)),
        ("content", "d"),
    ],
    "renamed-over-while-open": [
        ("open", "f", "rw", "creat"),
        ("write", At(0), "end", 0, 70000, 4),
        ("open", "g", "w", "creat"),
        ("write", At(1), "end", 0, 10, 5),
        ("close", At(1)),
        ("rename", "g", "f"),
        ("read", At(0), "inside", 60000, 20000),
        ("write", At(0), "inside", 5, 100, 6),
        ("content", "f"),
        ("fstat", At(0)),
        ("listdir", ""),
    ],
}


def run_regressions(drive, reference, names):
    for name, steps in REGRESSIONS.items():
        if names and name not in names:
            continue
        log = []
        pair = Pair(os.path.join(drive, "case-" + name), os.path.join(reference, "case-" + name), log)
        os.mkdir(pair.roots[0])
        os.mkdir(pair.roots[1])
        try:
            for method, *arguments in steps:
                arguments = [pair.handles[a.index] if isinstance(a, At) else a for a in arguments]
                getattr(pair, method)(*arguments)
            pair.close_all()
            pair.tree()
        except Difference as difference:
            print(f"regression case {name}: {difference}", file=sys.stderr)
            print("steps:\n  " + "\n  ".join(log), file=sys.stderr)
            return False
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--drive", required=True)
    parser.add_argument("--reference", required=True)
    parser.add_argument("--seeds", default="1")
    parser.add_argument("--steps", type=int, default=30)
    parser.add_argument("--examples", type=int, default=24)
    parser.add_argument("--shrink", action="store_true")
    parser.add_argument("--regressions-only", action="store_true")
    parser.add_argument("--case", action="append", default=[])
    parser.add_argument("--verbose", action="store_true")
    options = parser.parse_args()
    global VERBOSE
    VERBOSE = options.verbose

    if not run_regressions(options.drive, options.reference, options.case):
        return 1
    if options.regressions_only:
        return 0
    phases = [Phase.explicit, Phase.generate] + ([Phase.shrink] if options.shrink else [])
    for number in [int(s) for s in options.seeds.split(",") if s]:
        log = []
        factory = machine_for(options.drive, options.reference, log)
        run = seed(number)(lambda: factory())
        try:
            run_state_machine_as_test(
                run,
                settings=settings(max_examples=options.examples, stateful_step_count=options.steps, deadline=None,
                                  database=None, phases=phases, suppress_health_check=list(HealthCheck),
                                  print_blob=False))
        except Difference as difference:
            print(f"seed {number}: {difference}", file=sys.stderr)
            print("steps:\n  " + "\n  ".join(log), file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
