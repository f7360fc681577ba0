#!/usr/bin/env python3
"""Files written and read back while other threads list their folder.

    listed_writes_check.py FOLDER COUNT

Four writer threads each make COUNT new files in FOLDER (written, closed,
then looked at and read back at once, as a build step or a test harness
does with what it has just written), while two threads only list FOLDER,
over and over. Every look must show what was just written: its size by
stat, its bytes by a read; a listing taken while a write was under way must
not make the file look shorter or empty afterwards.

Prints "ok <files>" or one line per kind of failure with its count; exit
status 0, or 1 when a look failed, 2 on a usage error.
"""

import os
import sys
import threading

import writer_and_reader

WRITERS = 4
LISTERS = 2


def content(writer, i):
    # Lengths from 1 byte to about 200 KiB, so that some writes are sent
    # in more than one piece.
    return (b"%d.%d;" % (writer, i)) * (1 + (i * 7919 + writer * 104729) % 24000)


def write_and_look(folder, writer, count, failures):
    for i in range(count):
        data = content(writer, i)
        path = os.path.join(folder, "w%d-%d.txt" % (writer, i))
        with open(path, "wb") as f:
            f.write(data)
        size = os.stat(path).st_size
        if size != len(data):
            failures.append("stat after the close: %s" % ("empty" if size == 0 else "short or long"))
        with open(path, "rb") as f:
            read = f.read()
        if read != data:
            failures.append("read after the close: %s" % ("empty" if not read else "other bytes"))


def list_until(folder, done, failures):
    while not done.is_set():
        try:
            os.listdir(folder)
        except OSError as e:
            failures.append("listing: %s" % os.strerror(e.errno))


def main():
    arguments = writer_and_reader.folder_and_count(__doc__)
    if not arguments:
        return 2
    folder, count = arguments
    failures = []
    done = threading.Event()
    listers = [threading.Thread(target=list_until, args=(folder, done, failures)) for _ in range(LISTERS)]
    writers = [threading.Thread(target=write_and_look, args=(folder, w, count, failures)) for w in range(WRITERS)]
    for thread in listers + writers:
        thread.start()
    for thread in writers:
        thread.join()
    done.set()
    for thread in listers:
        thread.join()
    kinds = {}
    for kind in failures:
        kinds[kind] = kinds.get(kind, 0) + 1
    for kind, n in sorted(kinds.items()):
        print("%s: %d" % (kind, n))
    if kinds:
        return 1
    print("ok", WRITERS * count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
