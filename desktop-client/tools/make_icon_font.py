#!/usr/bin/env python3
"""Writes the splash page's icon folder web/ov-icons from the codicon icon
set (npm package @vscode/codicons, icons under CC BY 4.0): the font as
fonts/Orvane.ttf, fonts.css with the font inlined under the family "Orvane"
and one "ov-<name>" class per icon, and demo.html listing them.

    npm pack @vscode/codicons@0.0.45 && tar xzf vscode-codicons-0.0.45.tgz
    python3 tools/make_icon_font.py package/dist web/ov-icons
"""
import base64
import html
import pathlib
import re
import sys

# The maker's mark on the splash page's bottom bar.
LOGO = "server-environment"


def main(source: str, target: str) -> None:
    dist = pathlib.Path(source)
    out = pathlib.Path(target)
    font = (dist / "codicon.ttf").read_bytes()
    icons = []
    seen = set()
    for name, code in re.findall(r'\.codicon-([a-z0-9-]+):before \{ content: "\\([0-9a-f]+)"', (dist / "codicon.css").read_text()):
        if name not in seen:
            seen.add(name)
            icons.append((name, code))
    logo = dict(icons)[LOGO]
    icons.append(("quovanta", logo))
    (out / "fonts").mkdir(parents=True, exist_ok=True)
    (out / "fonts" / "Orvane.ttf").write_bytes(font)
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
