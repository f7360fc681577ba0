#!/usr/bin/env python3
"""Two processes saving one member at once, each from the text it read.

    save_race_check.py MEMBER ROUNDS

In each round two processes open MEMBER for reading and writing, read its
whole text, wait for each other, then empty it (ftruncate) and write a new
text of their own, as an editor saves over the file it opened, and close it
when the other has written too (their saves reach the drive together).
Both based their text on the same version, so the drive must take one save
and refuse the other as a write over a change made since it was read
(EBUSY, at the truncation, the write or the close): never both taken with
one's text lost. The member must then hold the text of the save that was
taken.

Prints "ok ROUNDS" and exits 0 when every round held; exits 1 with the
first round that did not on standard error; 2 on a usage error.
"""

import errno
import multiprocessing
import os
import sys


def fail(why):
    print(why, file=sys.stderr)
    sys.exit(1)


def save(member, text, barrier, outcomes, slot):
    """Open, read, wait for the other saver, empty, write, wait again, close;
    the outcome is "saved" or the name of the first error."""
    outcome = "saved"
    try:
        fd = os.open(member, os.O_RDWR)
    except OSError as e:
        outcomes.put((slot, "open: " + errno.errorcode.get(e.errno, str(e.errno))))
        return
    try:
        old = b""
        while True:
            block = os.read(fd, 65536)
            if not block:
                break
            old += block
        if not old:
            outcome = "nothing was read"
        barrier.wait(timeout=20)
        try:
            os.ftruncate(fd, 0)
            os.lseek(fd, 0, os.SEEK_SET)
        except OSError as e:
            outcome = errno.errorcode.get(e.errno, str(e.errno))
        view = memoryview(text)
        while view and outcome == "saved":
            try:
                view = view[os.write(fd, view):]
            except OSError as e:
                outcome = errno.errorcode.get(e.errno, str(e.errno))
        # Both close together: their saves reach the drive at once.
        barrier.wait(timeout=20)
    finally:
        try:
            os.close(fd)
        except OSError as e:
            if outcome == "saved":
                outcome = errno.errorcode.get(e.errno, str(e.errno))
    outcomes.put((slot, outcome))


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    member, rounds = sys.argv[1], int(sys.argv[2])
    context = multiprocessing.get_context("fork")
    for round in range(rounds):
        with open(member, "rb") as f:
            before = f.read()
        texts = [before + b"dsply 'round %d, saver %d';\n" % (round, saver) for saver in range(2)]
        barrier = context.Barrier(2)
        told = context.Queue()
        savers = [context.Process(target=save, args=(member, texts[i], barrier, told, i)) for i in range(2)]
        for p in savers:
            p.start()
        outcomes = ["not told", "not told"]
        for _ in savers:
            slot, outcome = told.get(timeout=60)
            outcomes[slot] = outcome
        for p in savers:
            p.join(60)
        with open(member, "rb") as f:
            held = f.read()
        saved = [i for i in range(2) if outcomes[i] == "saved"]
        if len(saved) != 1 or outcomes[1 - saved[0]] != "EBUSY":
            fail(f"round {round}: the savers' outcomes were {outcomes}; one saved and the other EBUSY expected")
        if held != texts[saved[0]]:
            fail(f"round {round}: the member holds {len(held)} bytes, not the {len(texts[saved[0]])} of the save "
                 "that was taken")
    print("ok", rounds)


if __name__ == "__main__":
    main()
