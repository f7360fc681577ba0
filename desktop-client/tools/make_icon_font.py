#!/usr/bin/env python3
"""Writes the splash page's icon folder web/ov-icons from the codicon icon
set (npm package @vscode/codicons, icons under CC BY 4.0): the font renamed
"Orvane" with its icons moved to the Private Use Area from U+E900 on, as
fonts/Orvane.ttf, .woff and .woff2; fonts.css with the font inlined and one
"ov-<name>" class per icon; and demo.html listing them. Needs fontTools
and brotli (Debian: python3-fonttools, python3-brotli); the folder it
writes is kept in the tree, so the build needs neither.

    npm pack @vscode/codicons@0.0.45 && tar xzf vscode-codicons-0.0.45.tgz
    /usr/bin/python3 tools/make_icon_font.py package/dist web/ov-icons
"""
import base64
import html
import io
import pathlib
import re
import sys

from fontTools.ttLib import TTFont

FIRST_CODE = 0xE900

# The maker's mark on the splash page's bottom bar.
LOGO = "server-environment"


def main(source: str, target: str) -> None:
    dist = pathlib.Path(source)
    out = pathlib.Path(target)
    source_icons = []
    seen = set()
    for name, code in re.findall(r'\.codicon-([a-z0-9-]+):before \{ content: "\\([0-9a-f]+)"', (dist / "codicon.css").read_text()):
        if name not in seen:
            seen.add(name)
            source_icons.append((name, int(code, 16)))
    source_icons.append(("quovanta", dict(source_icons)[LOGO]))
    ttf = TTFont(str(dist / "codicon.ttf"))
    glyph_of = ttf.getBestCmap()
    # One new code point per glyph, in the order the icons come.
    moved = {}
    icons = []
    for name, old in source_icons:
        if old not in glyph_of:
            continue
        if old not in moved:
            moved[old] = FIRST_CODE + len(moved)
        icons.append((name, "%x" % moved[old]))
    cmap = {moved[old]: glyph_of[old] for old in moved}
    for table in ttf["cmap"].tables:
        if table.isUnicode():
            table.cmap = dict(cmap)
    names = ttf["name"]
    for record in list(names.names):
        if record.nameID in (1, 4, 16):
            names.setName("Orvane", record.nameID, record.platformID, record.platEncID, record.langID)
        elif record.nameID in (2, 17):
            names.setName("Regular", record.nameID, record.platformID, record.platEncID, record.langID)
        elif record.nameID == 5:
            names.setName("Version 1.0", record.nameID, record.platformID, record.platEncID, record.langID)
        elif record.nameID == 6:
            names.setName("Orvane-Regular", record.nameID, record.platformID, record.platEncID, record.langID)
    (out / "fonts").mkdir(parents=True, exist_ok=True)
    buffer = io.BytesIO()
    ttf.save(buffer)
    font = buffer.getvalue()
    (out / "fonts" / "Orvane.ttf").write_bytes(font)
    for flavor in ("woff", "woff2"):
        ttf.flavor = flavor
        ttf.save(str(out / "fonts" / ("Orvane." + flavor)))
    lines = [
        "@font-face {",
        '  font-family: "Orvane";',
        '  src: url("data:font/ttf;base64,' + base64.b64encode(font).decode() + '") format("truetype");',
        "  font-weight: normal;",
        "  font-style: normal;",
        "  font-display: block;",
        "}",
        "",
        '.ov, [class^="ov-"], [class*=" ov-"] {',
        '  font-family: "Orvane" !important;',
        "  font-style: normal;",
        "  font-weight: normal;",
        "  font-variant: normal;",
        "  text-transform: none;",
        "  line-height: 1;",
        "  -webkit-font-smoothing: antialiased;",
        "}",
        "",
    ]
    for name, code in icons:
        lines.append('.ov-%s:before { content: "\\%s"; }' % (name, code))
    (out / "fonts.css").write_text("\n".join(lines) + "\n")
    cells = "\n".join(
        '<li onclick="navigator.clipboard.writeText(\'%s\')"><span class="ov-%s"></span> ov-%s</li>' % (code, html.escape(name), html.escape(name))
        for name, code in icons)
    (out / "demo.html").write_text(
        "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Font Demo &amp; Reference</title>\n"
        "<link rel=\"stylesheet\" href=\"fonts.css\"></head>\n<body>\n<h1>Orvane</h1>\n"
        "<p>Give an element the class of an icon (<code>ov-&lt;name&gt;</code>); a click copies the icon's code.</p>\n"
        "<ul>\n" + cells + "\n</ul>\n</body></html>\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
