#!/usr/bin/env python3
"""Writes one application archive of a named kind for the extraction tests:
`make_archive.py <kind> <output>`. Kinds made with Python's zipfile, and
kinds written record by record where zipfile would refuse or repair the
fault (forged sizes, Unix link entries, NUL in names)."""
import struct
import sys
import zipfile
import zlib

MANIFEST = ("quovanta.package.json", b'{"id":"dev.example.app","main":"index.html"}')


def zipfile_archive(path, entries, compression=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(path, "w", compression) as z:
        for name, data in entries:
            z.writestr(name, data)


def raw_archive(path, entries):
    """entries: dicts with name (bytes), data (bytes as stored), method,
    crc, size (declared uncompressed), attrs (external), made_by."""
    out = bytearray()
    central = bytearray()
    for e in entries:
        offset = len(out)
        name = e["name"]
        header = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, e["method"], 0, 0, e["crc"], len(e["data"]), e["size"], len(name), 0)
        out += header + name + e["data"]
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, e.get("made_by", 20), 20, 0, e["method"], 0, 0, e["crc"],
                               len(e["data"]), e["size"], len(name), 0, 0, 0, 0, e.get("attrs", 0), offset) + name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), len(out), 0)
    with open(path, "wb") as f:
        f.write(out + central + end)


def stored(name, data, **extra):
    return dict(name=name, data=data, method=0, crc=zlib.crc32(data), size=len(data), **extra)


def deflated(name, plain, declared):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    data = c.compress(plain) + c.flush()
    return dict(name=name, data=data, method=8, crc=zlib.crc32(plain), size=declared)


def manifest_entry():
    return stored(MANIFEST[0].encode(), MANIFEST[1])


def main():
    kind, path = sys.argv[1], sys.argv[2]
    if kind == "valid":
        zipfile_archive(path, [MANIFEST, ("web/index.html", b"<p>hi</p>\n"), ("web/app.js", b"x" * 100000)])
    elif kind == "climbing":
        zipfile_archive(path, [MANIFEST, ("web/../../outside.txt", b"escaped\n")])
    elif kind == "absolute":
        zipfile_archive(path, [MANIFEST, ("/tmp/absolute.txt", b"escaped\n")])
    elif kind == "backslash-climbing":
        raw_archive(path, [manifest_entry(), stored(b"..\\outside.txt", b"escaped\n")])
    elif kind == "drive":
        raw_archive(path, [manifest_entry(), stored(b"C:evil.txt", b"x")])
    elif kind == "nul-name":
        raw_archive(path, [manifest_entry(), stored(b"ok.txt\x00../../evil", b"x")])
    elif kind == "link":
        # A Unix symbolic link entry (mode 0120777 in the upper attribute bits).
        raw_archive(path, [manifest_entry(), stored(b"web", b"/etc", made_by=(3 << 8) | 20, attrs=(0o120777 << 16)),
                           stored(b"web/passwd", b"overwritten\n")])
    elif kind in ("fifo", "char-device", "block-device", "socket"):
        # An entry made on Unix whose mode names a special file.
        mode = {"fifo": 0o010644, "char-device": 0o020644, "block-device": 0o060644, "socket": 0o140644}[kind]
        raw_archive(path, [manifest_entry(), stored(b"web/special", b"", made_by=(3 << 8) | 20, attrs=(mode << 16))])
    elif kind == "forged-size":
        # The directory declares 100 bytes; the content inflates to 64 MiB.
        raw_archive(path, [manifest_entry(), deflated(b"big.bin", b"\0" * (64 << 20), 100)])
    elif kind == "short-size":
        # The directory declares more than the content holds.
        raw_archive(path, [manifest_entry(), deflated(b"short.bin", b"abc" * 10, 1000)])
    elif kind == "bomb":
        # Entries whose declared sizes add up past 512 MiB.
        raw_archive(path, [manifest_entry()] + [deflated(b"part%d.bin" % i, b"\0" * 1024, 200 << 20) for i in range(3)])
    elif kind in ("many", "flat"):
        # "flat": the files at the top of the archive, beside the manifest.
        folder = "f/" if kind == "many" else ""
        with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
            z.writestr(*MANIFEST)
            for i in range(int(sys.argv[3]) - 1):
                z.writestr(folder + "%05d" % i, b"")
    elif kind == "utf8-names":
        # Names beyond ASCII (zipfile marks them UTF-8), in a folder too.
        zipfile_archive(path, [MANIFEST, ("\u00e9.txt", b"e\n"), ("d\u00f8/\u65e5\u672c.txt", b"j\n")])
    elif kind == "no-id":
        zipfile_archive(path, [("quovanta.package.json", b'{"id":7}')])
    else:
        sys.exit("unknown kind " + kind)


main()
