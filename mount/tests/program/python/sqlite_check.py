#!/usr/bin/env python3
"""SQLite databases on the drive against the same work in a local folder.

    sqlite_check.py --drive DIR --reference DIR [--host DIR] [--rows N]

For each journal mode (delete, truncate, persist, wal) one database is made
in both folders by the same work: a table of rows inserted in transactions
(a few thousand in all), an index, a transaction rolled back, updates and
deletes committed, a second process reading while the first one writes
(in WAL mode through the shared-memory index, which SQLite maps into memory).
Each database must pass PRAGMA integrity_check and hold what the local one
holds; with --host (the drive folder's place in the host's own file tree)
the host's copy is checked the same way once the drive's connections are
closed. Where the drive cannot map the shared-memory file, WAL mode must fail
with an error that says so and leave the database as it was.

Exit status 0 when every database matched, 1 with the first difference on
standard error, 2 on a usage error.
"""

import argparse
import multiprocessing
import os
import sqlite3
import sys

MODES = ["delete", "truncate", "persist", "wal"]


class Difference(Exception):
    pass


def rows_of(db):
    return db.execute("select id, name, amount, data from items order by id").fetchall()


def integrity(path):
    db = sqlite3.connect(path)
    try:
        checked = db.execute("pragma integrity_check").fetchall()
        return checked, rows_of(db)
    finally:
        db.close()


def reader(path, rounds, queue):
    """A second process: counts and sums, each read in one transaction, must
    only ever see whole transactions of the writer (rows in steps of a batch,
    never fewer than the last time)."""
    db = sqlite3.connect(path, timeout=30)
    seen = []
    try:
        for _ in range(rounds):
            count, total = db.execute("select count(*), coalesce(sum(amount), 0) from items").fetchone()
            seen.append((count, total))
        queue.put(("ok", seen))
    except sqlite3.Error as error:
        queue.put(("error", str(error)))
    finally:
        db.close()


def work(path, mode, rows, batch):
    """The same statements in any folder; what the writer saw at the end."""
    db = sqlite3.connect(path, isolation_level=None, timeout=30)
    try:
        got = db.execute(f"pragma journal_mode={mode}").fetchone()[0]
        if got != mode:
            raise Difference(f"{path}: journal_mode={mode} gave {got}")
        db.execute("create table items(id integer primary key, name text not null, amount integer, data blob)")
        db.execute("create index items_name on items(name)")
        queue = multiprocessing.get_context("spawn").Queue()
        second = multiprocessing.get_context("spawn").Process(target=reader, args=(path, 40, queue))
        second.start()
        for start in range(0, rows, batch):
            db.execute("begin")
            for n in range(start, min(start + batch, rows)):
                db.execute("insert into items(name, amount, data) values (?, ?, ?)",
                           (f"item {n:05d}", n * 7 % 1000, bytes([n % 251]) * (n * 13 % 900)))
            db.execute("commit")
        state, seen = queue.get(timeout=120)
        second.join(120)
        if state != "ok":
            raise Difference(f"{path}: the second process failed: {seen}")
        counts = [count for count, _ in seen]
        if counts != sorted(counts) or any(count % batch for count in counts):
            raise Difference(f"{path}: the second process saw parts of transactions: {counts}")
        db.execute("begin")
        db.execute("delete from items where id % 3 = 0")
        db.execute("update items set amount = -1")
        db.execute("rollback")
        db.execute("begin")
        db.execute("update items set name = name || ' changed', amount = amount + 1 where id % 5 = 0")
        db.execute("delete from items where id % 7 = 0")
        db.execute("commit")
        if mode == "wal":
            db.execute("pragma wal_checkpoint(truncate)")
        db.execute("vacuum")
        return rows_of(db)
    finally:
        db.close()


def wal_unavailable(error):
    """The drive refused to map the shared-memory index: SQLite reports an
    I/O error while opening it (SQLITE_IOERR_SHMMAP and its kin)."""
    text = str(error).lower()
    return "disk i/o error" in text or "shm" in text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--drive", required=True)
    parser.add_argument("--reference", required=True)
    parser.add_argument("--host")
    parser.add_argument("--rows", type=int, default=3000)
    options = parser.parse_args()
    batch = 250
    try:
        for mode in MODES:
            name = f"{mode}.db"
            drive_path = os.path.join(options.drive, name)
            reference = work(os.path.join(options.reference, name), mode, options.rows, batch)
            try:
                on_drive = work(drive_path, mode, options.rows, batch)
            except sqlite3.OperationalError as error:
                if mode != "wal" or not wal_unavailable(error):
                    raise
                # No shared memory mapping on the drive: the database must
                # still be whole and open in a rollback journal mode.
                checked, _ = integrity(drive_path)
                if checked != [("ok",)]:
                    raise Difference(f"{drive_path}: after WAL mode failed ({error}): {checked}")
                print(f"{mode}: not available on the drive: {error}")
                continue
            if on_drive != reference:
                raise Difference(f"{drive_path}: the writer read other rows than a local folder gives")
            places = [drive_path] + ([os.path.join(options.host, name)] if options.host else [])
            for place in places:
                checked, rows = integrity(place)
                if checked != [("ok",)]:
                    raise Difference(f"{place}: integrity_check gave {checked}")
                if rows != reference:
                    raise Difference(f"{place}: other rows than a local folder holds")
            for suffix in ("-wal", "-shm"):
                if mode == "wal" and os.path.exists(drive_path + suffix) and os.path.getsize(drive_path + suffix):
                    raise Difference(f"{drive_path}{suffix} left with content after the last connection")
            print(f"{mode}: {len(reference)} rows, the same on the drive" + (" and the host" if options.host else ""))
    except (Difference, sqlite3.Error, OSError) as failure:
        print(f"sqlite check: {type(failure).__name__}: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
