#!/usr/bin/env python3
"""A member's new text written in blocks, looked at from elsewhere meanwhile.

    member_save_check.py MEMBER NEW_TEXT

Reads MEMBER, opens it with O_TRUNC and writes the bytes of the file NEW_TEXT
in blocks of 4 KiB. After the first block another descriptor of MEMBER reads
its old text, whole, while stat(2) of its path and fstat(2) of the writer
show the size the writer's text has. After the last block fsync(2) saves the
text: a new descriptor then reads the new text; the close comes after.

Exit status 0 when all of it held, 1 with the first difference on standard
error, 2 on a usage error.
"""

import os
import sys

BLOCK = 4096


def fail(why):
    print(why, file=sys.stderr)
    sys.exit(1)


def read_whole(path):
    with open(path, "rb") as f:
        return f.read()


def write_block(fd, block):
    view = memoryview(block)
    while view:
        view = view[os.write(fd, view):]


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    member, new_path = sys.argv[1], sys.argv[2]
    new = read_whole(new_path)
    if len(new) <= BLOCK:
        fail("the new text must take more than one block")
    old = read_whole(member)
    fd = os.open(member, os.O_WRONLY | os.O_TRUNC)
    write_block(fd, new[:BLOCK])
    seen = read_whole(member)
    if seen != old:
        fail(f"after the first block another descriptor read {len(seen)} bytes, not the old text's {len(old)}")
    if os.stat(member).st_size != BLOCK:
        fail(f"after the first block stat shows {os.stat(member).st_size} bytes, not {BLOCK}")
    if os.fstat(fd).st_size != BLOCK:
        fail(f"after the first block the writer's fstat shows {os.fstat(fd).st_size} bytes, not {BLOCK}")
    for at in range(BLOCK, len(new), BLOCK):
        write_block(fd, new[at:at + BLOCK])
    os.fsync(fd)
    seen = read_whole(member)
    if seen != new:
        fail(f"after fsync a new descriptor read {len(seen)} bytes, not the new text's {len(new)}")
    os.close(fd)
    print("ok")


if __name__ == "__main__":
    main()
