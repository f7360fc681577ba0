#!/usr/bin/env python3
"""Readers on one drive that hold files open while another drive changes them.

    held_reader_check.py WRITER_FOLDER READER_FOLDER SETTLE_SECONDS

For a small file (the drive keeps it whole) and a large one (read by ranges),
and for each change: written in place, grown, shrunk, replaced (written to a
temporary name and renamed over it) and deleted. Each file is made through
WRITER_FOLDER; once SETTLE_SECONDS have passed, one file after the other is
opened through READER_FOLDER and its first block read, changed through
WRITER_FOLDER, and read on to the end by the reader. After SETTLE_SECONDS
more the reader reads each file again from offset 0 through the same
descriptor.

Prints one line per file: "<size> <change>: on <what> later <what> after
<seconds>", where a read is "old" or "new" (the whole text of one version),
"error" or "mixed", and <seconds> the time from just before the open to the
end of the read on. A reader's version holds for the drives' cache time from
its open: past it, the kernel asks for the file's attributes again, finds the
change, and reads on from the drive, so a slow run can read on "mixed".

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
    on = {}
    took = {}
    for kind, size, change in files:
        started = time.monotonic()
        fd = os.open(os.path.join(reader, f"{kind}-{change}"), os.O_RDONLY)
        first = os.read(fd, 4096)
        held[(kind, change)] = fd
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
        on[(kind, change)] = what(read_on(fd, first), text("o", size), new)
        took[(kind, change)] = time.monotonic() - started
    time.sleep(settle)
    for kind, size, change in files:
        fd = held[(kind, change)]
        later = what(read_from_start(fd), text("o", size), new_text(change, size))
        os.close(fd)
        print(f"{kind} {change}: on {on[(kind, change)]} later {later} after {took[(kind, change)]:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
