"""A writer in this process and a reader in another, for the checks that
race the two (replace_check.py, save_freshness_check.py)."""

import multiprocessing
import os
import sys


def run(write, read, *args):
    """Runs `read(*args, done, failures, reads)` in a process of its own while
    `write()` runs here, then stops it: `read` loops until `done` is set,
    puts one text per failure on `failures` and counts its reads in `reads`.
    Prints one line per kind of failure with its count, or "ok <reads>";
    answers the exit status: 0, or 1 when a read failed."""
    done = multiprocessing.Event()
    failures = multiprocessing.Queue()
    reads = multiprocessing.Value("i", 0)
    reader = multiprocessing.Process(target=read, args=(*args, done, failures, reads))
    reader.start()
    try:
        write()
    finally:
        done.set()
        reader.join()
    kinds = {}
    while not failures.empty():
        kind = failures.get()
        kinds[kind] = kinds.get(kind, 0) + 1
    for kind, n in sorted(kinds.items()):
        print("%s: %d" % (kind, n))
    if kinds:
        return 1
    print("ok", reads.value)
    return 0


def folder_and_count(usage):
    """The FOLDER and COUNT of the command line; none (the usage printed)
    when they are not two."""
    if len(sys.argv) != 3:
        print(usage, file=sys.stderr)
        return None
    return sys.argv[1], int(sys.argv[2])


def read_whole(fd):
    """Everything from `fd` to its end, in blocks."""
    data = b""
    while True:
        block = os.read(fd, 65536)
        if not block:
            return data
        data += block
