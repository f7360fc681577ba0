#!/usr/bin/env python3
"""Readers on one drive that hold files open while another drive changes them.

    held_reader_check.py WRITER_FOLDER READER_FOLDER SETTLE_SECONDS

For a small file (the drive keeps it whole) and a large one (read by ranges),
and for each change: written in place, grown, shrunk, replaced (written to a
temporary name and renamed over it) and deleted. Each file is made through
WRITER_FOLDER; once SETTLE_SECONDS have passed it is opened through
READER_FOLDER and its first block read; then every file is changed through
WRITER_FOLDER, and the reader reads on to the end. After SETTLE_SECONDS more
the reader reads its file again from offset 0 through the same descriptor.

Prints one line per file: "<size> <change>: on <what> later <what>", where a
read is "old" or "new" (the whole text of one version), "error" or "mixed".

Exit status 0, 2 on a usage error.
"""

import os
import sys
import time

SIZES = {"small": 20000, "large": 300000}
CHANGES = ["in-place", "grown", "shrunk", "replaced", "deleted"]


def text(tag, size):
    line = (tag * 63 + "\n").encode()
    return (line * (size // 64 + 1))[:size]


def new_text(change, size):
    if change == "grown":
        return text("n", size * 2)
    if change == "shrunk":
        return text("n", size // 2)
    if change == "deleted":
        return None
    return text("n", size)


def what(read, old, new):
    try:
        got = read()
    except OSError:
        return "error"
    if got == old:
        return "old"
    if new is not None and got == new:
        return "new"
    return "mixed"


def read_on(fd, first):
    def read():
        got = first
        while True:
            block = os.read(fd, 65536)
            if not block:
                return got
            got += block
    return read


def read_from_start(fd):
    def read():
        got = b""
        while True:
            block = os.pread(fd, 65536, len(got))
            if not block:
                return got
            got += block
    return read


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    writer, reader, settle = sys.argv[1], sys.argv[2], float(sys.argv[3])
    files = [(kind, size, change) for kind, size in SIZES.items() for change in CHANGES]
    for kind, size, change in files:
        with open(os.path.join(writer, f"{kind}-{change}"), "wb") as f:
            f.write(text("o", size))
    time.sleep(settle)
    held = {}
    for kind, size, change in files:
        fd = os.open(os.path.join(reader, f"{kind}-{change}"), os.O_RDONLY)
        held[(kind, change)] = (fd, os.read(fd, 4096))
    for kind, size, change in files:
        path = os.path.join(writer, f"{kind}-{change}")
        new = new_text(change, size)
        if change == "deleted":
            os.unlink(path)
        elif change == "in-place":
            with open(path, "r+b") as f:
                f.write(new)
        elif change == "replaced":
            with open(path + ".tmp", "wb") as f:
                f.write(new)
            os.rename(path + ".tmp", path)
        else:
            with open(path, "wb") as f:
                f.write(new)
    on = {}
    for kind, size, change in files:
        fd, first = held[(kind, change)]
        on[(kind, change)] = what(read_on(fd, first), text("o", size), new_text(change, size))
    time.sleep(settle)
    for kind, size, change in files:
        fd, _ = held[(kind, change)]
        later = what(read_from_start(fd), text("o", size), new_text(change, size))
        os.close(fd)
        print(f"{kind} {change}: on {on[(kind, change)]} later {later}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
