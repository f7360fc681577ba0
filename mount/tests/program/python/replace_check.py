#!/usr/bin/env python3
"""A file replaced again and again while another process reads it.

    replace_check.py FOLDER COUNT

A writer saves COUNT versions of FOLDER/settings.json the way editors and
configuration libraries do (written under a temporary name, then renamed
over the file), each version a different length; meanwhile a reader opens
the file, reads it to its end and closes it, over and over. Every read must
give one whole version: never a prefix of one, never an error through a
descriptor it holds (an open may find the name between versions only as
the file, never missing).

Prints "ok <reads>" or one line per kind of failure; exit status 0, or 1 when
a read failed, 2 on a usage error.
"""

import os
import sys

import writer_and_reader


def version(i):
    return (("v%d;" % i) * (40 + i % 7 * 30)).encode()


def whole(data):
    parts = data.split(b";")
    if not data or parts[-1] != b"" or len(set(parts[:-1])) != 1:
        return False
    i = int(parts[0][1:])
    return data == version(i)


def writer(folder, count):
    target = os.path.join(folder, "settings.json")
    for i in range(1, count + 1):
        temporary = os.path.join(folder, ".settings.json.%d.tmp" % i)
        with open(temporary, "wb") as f:
            f.write(version(i))
        os.replace(temporary, target)


def reader(folder, done, failures, reads):
    target = os.path.join(folder, "settings.json")
    while not done.is_set():
        try:
            fd = os.open(target, os.O_RDONLY)
        except OSError as e:
            failures.put("open: %s" % os.strerror(e.errno))
            continue
        try:
            data = writer_and_reader.read_whole(fd)
            os.fstat(fd)
            if not whole(data):
                failures.put("a read that is no whole version")
        except OSError as e:
            failures.put("through the descriptor: %s" % os.strerror(e.errno))
        finally:
            os.close(fd)
        with reads.get_lock():
            reads.value += 1


def main():
    arguments = writer_and_reader.folder_and_count(__doc__)
    if not arguments:
        return 2
    folder, count = arguments
    with open(os.path.join(folder, "settings.json"), "wb") as f:
        f.write(version(0))
    return writer_and_reader.run(lambda: writer(folder, count), reader, folder)


if __name__ == "__main__":
    sys.exit(main())
