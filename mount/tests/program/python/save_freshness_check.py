#!/usr/bin/env python3
"""What another process sees of a file while an editor saves it again and again.

    save_freshness_check.py FOLDER COUNT

A writer saves COUNT versions of FOLDER/notes.txt as editors do: the new
text is written under a temporary name, synced, and renamed over the file;
each version is longer than the one before, so a size tells the version.
After each rename returns, the writer publishes the version saved. Another
process meanwhile looks at the file over and over as a user's tools do:
stat(2) by name (`stat`), a listing with the attributes of each entry
(`ls -l`: getdents, then lstat of each name), and an open and read of the
whole file (`cat`). Each look notes the version published before it began;
it must show that version or a later one, as a local disk does: never an
older size, never the temporary's or another kind, never the file missing.

Prints "ok <looks>" or one line per kind of failure with its count; exit
status 0, or 1 when a look failed, 2 on a usage error.
"""

import multiprocessing
import os
import stat
import sys

import writer_and_reader

NAME = "notes.txt"


def version(i):
    return ("%d;" % i).encode() * (20 + 3 * i)


def version_of_size(size):
    for i in range(0, 100000):
        n = len(version(i))
        if n == size:
            return i
        if n > size:
            return None
    return None


def version_of_text(data):
    parts = data.split(b";")
    if not data or parts[-1] != b"" or len(set(parts[:-1])) != 1:
        return None
    i = int(parts[0])
    return i if data == version(i) else None


def writer(folder, count, saved):
    target = os.path.join(folder, NAME)
    for i in range(1, count + 1):
        temporary = os.path.join(folder, ".%s.%d.swp" % (NAME, i))
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            os.write(fd, version(i))
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(temporary, target)
        saved.value = i


def look_by_name(target):
    st = os.stat(target)
    if not stat.S_ISREG(st.st_mode):
        return None, "stat: not a regular file"
    return version_of_size(st.st_size), "stat: a size of no version"


def look_in_listing(folder):
    # As ls -l: the names first, then the attributes of each by name.
    names = os.listdir(folder)
    if NAME not in names:
        return None, "listing: the file is missing"
    st = os.lstat(os.path.join(folder, NAME))
    if not stat.S_ISREG(st.st_mode):
        return None, "listing: not a regular file"
    return version_of_size(st.st_size), "listing: a size of no version"


def look_at_text(target):
    fd = os.open(target, os.O_RDONLY)
    try:
        data = writer_and_reader.read_whole(fd)
    finally:
        os.close(fd)
    return version_of_text(data), "read: no whole version"


def reader(folder, saved, done, failures, looks):
    target = os.path.join(folder, NAME)
    ways = [
        ("stat", lambda: look_by_name(target)),
        ("listing", lambda: look_in_listing(folder)),
        ("read", lambda: look_at_text(target)),
    ]
    turn = 0
    while not done.is_set():
        what, look = ways[turn % len(ways)]
        turn += 1
        floor = saved.value
        try:
            seen, otherwise = look()
        except OSError as e:
            failures.put("%s: %s" % (what, os.strerror(e.errno)))
            continue
        if seen is None:
            failures.put(otherwise)
        elif seen < floor:
            failures.put("%s: an older version than the one saved before the look" % what)
        with looks.get_lock():
            looks.value += 1


def main():
    arguments = writer_and_reader.folder_and_count(__doc__)
    if not arguments:
        return 2
    folder, count = arguments
    with open(os.path.join(folder, NAME), "wb") as f:
        f.write(version(0))
    saved = multiprocessing.Value("i", 0)
    return writer_and_reader.run(lambda: writer(folder, count, saved), reader, folder, saved)


if __name__ == "__main__":
    sys.exit(main())
