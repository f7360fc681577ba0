#!/usr/bin/env bash
# The installed desktop as a user's menu meets it: `cmake --install` into a
# prefix with a blank and a percent sign in it, the menu entry checked by
# desktop-file-validate and by the prefix's scheme-handler cache, and the
# tree the program and its subsystem packages run from.
#   install_test.sh <build folder>
set -euo pipefail
build=$1
root=$(mktemp -d /tmp/qv-install-XXXXXX)
trap 'rm -rf "$root"' EXIT
prefix="$root/a 100% prefix"
fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

entry="$prefix/share/applications/quovanta.desktop"
[[ -f $entry ]] || fail "no menu entry at $entry"
desktop-file-validate "$entry" || fail "desktop-file-validate refused $entry"
grep -qxF 'MimeType=x-scheme-handler/quovanta;' "$entry" || fail "the entry handles no quovanta: links"
expected="Exec=\"${prefix//%/%%}/bin/quovanta\" %u"
actual=$(grep '^Exec=' "$entry")
[[ $actual == "$expected" ]] || fail "expected '$expected', found '$actual'"
grep -qF 'x-scheme-handler/quovanta=quovanta.desktop;' "$prefix/share/applications/mimeinfo.cache" ||
  fail "the prefix's handler cache does not name the entry"
[[ -s "$prefix/share/icons/hicolor/scalable/apps/quovanta.svg" ]] || fail "no icon"

# Every package the build makes is installed with its program runnable, the
# AI subsystem in its shipping form (kestrune), never the tests' stand-in.
packages="$prefix/lib/quovanta/resources/subsystems"
[[ -d $packages/yvo && -d $packages/ai ]] || fail "the yvo and ai packages are not installed"
for folder in "$packages"/*/; do
  manifest="$folder/quovanta.subsystem.json"
  [[ -f $manifest ]] || fail "no manifest $manifest"
  # The manifest's ${exeSuffix} is empty on this platform.
  program=$(grep -o '"executable":"[^"]*"' "$manifest" | cut -d'"' -f4 | sed 's/\${exeSuffix}//')
  [[ -x "$folder/$program" ]] || fail "the package $folder has no runnable $program"
done
grep -q '"executable":"./kestrune' "$packages/ai/quovanta.subsystem.json" || fail "the ai package is the stand-in"
[[ -x "$packages/ai/mcp/quovanta-mcp" && -d "$packages/ai/.codex" ]] || fail "the ai package is incomplete"
[[ ! -e "$packages/ai/fake-subsystem" ]] || fail "the stand-in's program is installed"

# The program, once the build has it, is reached from bin.
if [[ -e "$prefix/lib/quovanta/quovanta" ]]; then
  [[ "$(readlink -f "$prefix/bin/quovanta")" == "$(readlink -f "$prefix/lib/quovanta/quovanta")" ]] ||
    fail "bin/quovanta does not lead to the installed program"
fi
echo "install_test: installed tree checked under $prefix"
