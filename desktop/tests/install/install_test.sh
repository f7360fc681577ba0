#!/usr/bin/env bash
# The installed desktop as a user's menu meets it: `cmake --install` into
# prefixes with a blank (and one with a percent sign) in them, under umask
# 002 and 022, into
# a prefix its user owns and into a root-owned one. Each tree's modes are the
# rules' own (no folder or file others may write), the menu entry is checked
# by desktop-file-validate and by the prefix's scheme-handler cache, and the
# tree the program and its subsystem packages run from; then an ordinary
# user starts it from the entry with `gio launch` on an X server and session
# bus of its own (installed_start_check.py), a screenshot of the workbench in
# <build>/desktop/install-screens, and runs the drive's file-manager menu
# action through the installed extension and command runner.
#   install_test.sh <build folder> <source tree>
set -euo pipefail
build=$1
source_tree=$2
root=$(mktemp -d /tmp/qv-install-XXXXXX)
chmod 0755 "$root"
trap 'rm -rf "$root"' EXIT
screens="$build/desktop/install-screens"
mkdir -p "$screens"
fail() { echo "install_test: $*" >&2; exit 1; }

check_tree() {
  local prefix=$1 owner=$2
  local entry="$prefix/share/applications/quovanta.desktop"
  [[ -f $entry ]] || fail "no menu entry at $entry"
  desktop-file-validate "$entry" || fail "desktop-file-validate refused $entry"
  grep -qxF 'MimeType=x-scheme-handler/quovanta;' "$entry" || fail "the entry handles no quovanta: links"
  local expected="Exec=\"${prefix//%/%%}/bin/quovanta\" %u" actual
  actual=$(grep '^Exec=' "$entry")
  [[ $actual == "$expected" ]] || fail "expected '$expected', found '$actual'"
  grep -qF 'x-scheme-handler/quovanta=quovanta.desktop;' "$prefix/share/applications/mimeinfo.cache" ||
    fail "the prefix's handler cache does not name the entry"
  [[ -s "$prefix/share/icons/hicolor/scalable/apps/quovanta.svg" ]] || fail "no icon"

  # Modes from the rules: folders and programs 0755, data 0644.
  local writable
  writable=$(find "$prefix" ! -type l -perm /022 -printf '%m %p\n')
  [[ -z $writable ]] || fail "others may write into the installed tree: $writable"
  local odd
  odd=$(find "$prefix" ! -type l ! -perm 0755 ! -perm 0644 -printf '%m %p\n')
  [[ -z $odd ]] || fail "modes other than 0755 and 0644: $odd"
  [[ $(stat -c %U "$prefix/lib/quovanta/resources") == "$owner" ]] || fail "the tree is not $owner's"

  # Every package the build makes is installed with its program runnable,
  # the AI subsystem in its shipping form (kestrune), never the tests'
  # stand-in.
  local packages="$prefix/lib/quovanta/resources/subsystems"
  [[ -d $packages/yvo && -d $packages/ai ]] || fail "the yvo and ai packages are not installed"
  for folder in "$packages"/*/; do
    local manifest="$folder/quovanta.subsystem.json"
    [[ -f $manifest ]] || fail "no manifest $manifest"
    # The manifest's ${exeSuffix} is empty on this platform.
    local program
    program=$(grep -o '"executable":"[^"]*"' "$manifest" | cut -d'"' -f4 | sed 's/\${exeSuffix}//')
    [[ -x "$folder/$program" ]] || fail "the package $folder has no runnable $program"
  done
  grep -q '"executable":"./kestrune' "$packages/ai/quovanta.subsystem.json" || fail "the ai package is the stand-in"
  [[ -x "$packages/ai/mcp/quovanta-mcp" && -d "$packages/ai/.codex" ]] || fail "the ai package is incomplete"
  [[ ! -e "$packages/ai/fake-subsystem" ]] || fail "the stand-in's program is installed"

  # The programs the build has: the desktop reached from bin, the command
  # runner beside it with the file manager's extension, whose link in the
  # prefix's extensions folder leads to it, and the Platform application's
  # desktop client in the installation's application root.
  if [[ -e "$build/desktop/quovanta" ]]; then
    [[ "$(readlink -f "$prefix/bin/quovanta")" == "$(readlink -f "$prefix/lib/quovanta/quovanta")" ]] ||
      fail "bin/quovanta does not lead to the installed command"
    [[ -x "$prefix/lib/quovanta/quovanta-desktop" ]] || fail "the desktop program is not installed beside its command"
  fi
  if [[ -e "$build/windows-shell-commands/quovanta-command" ]]; then
    [[ -x "$prefix/lib/quovanta/quovanta-command" ]] || fail "the command runner is not installed"
  fi
  if [[ -e "$build/windows-shell-commands/quovanta-commands.so" ]]; then
    [[ "$(readlink -f "$prefix/lib/nautilus/extensions-4/quovanta-commands.so")" == \
       "$(readlink -f "$prefix/lib/quovanta/quovanta-commands.so")" ]] ||
      fail "the extensions folder does not lead to the installed extension"
  fi
  if [[ -e "$build/desktop-client/quovanta_client" ]]; then
    [[ -x "$prefix/lib/quovanta/applications/dev.quovanta.platforms/bin/quovanta-client" ]] ||
      fail "the Platform application's desktop client is not installed"
  fi
}

# Starts the installed program as `user` (the running one when empty) from
# its menu entry and looks at it.
start_installed() {
  local prefix=$1 user=$2 screen=$3
  local check=("$(command -v xvfb-run)" -a -s "-screen 0 1280x800x24 -nolisten tcp" dbus-run-session --
               /usr/bin/python3 "$source_tree/desktop/tests/install/installed_start_check.py"
               --prefix "$prefix" --screen "$screen" "${drive_programs[@]}")
  local out status=0
  if [[ -n $user ]]; then
    out=$("$source_tree/scripts/as-test-user.sh" "$source_tree" "${check[@]}") || status=$?
  else
    out=$("${check[@]}") || status=$?
  fi
  echo "$out"
  [[ ! -f $screen ]] || cp "$screen" "$screens/"
  [[ ! -f ${screen%.png}-runner.png ]] || cp "${screen%.png}-runner.png" "$screens/"
  [[ $status -eq 0 && $out == *" passed, 0 failed" ]] || fail "the installed program under $prefix did not start as $user expects"
}

[[ -e "$build/desktop/quovanta" ]] && command -v gio >/dev/null && command -v xvfb-run >/dev/null && starts=1 || starts=""
# The file manager's menu action through the installed extension and
# runner, on a drive the build's mount program mounts on host-sim (FUSE).
drive_programs=()
if [[ -x "$build/windows-shell-commands/menu-action-probe" && -x "$build/windows-shell-commands/quovanta-command" &&
      -x "$build/mount/voduzo-mount" && -x "$build/host-sim/host-sim" && -c /dev/fuse ]] &&
   command -v fusermount3 >/dev/null; then
  drive_programs=(--host-sim "$build/host-sim/host-sim" --host-config "$source_tree/host-sim/sample/host.json"
                  --mount "$build/mount/voduzo-mount" --menu-probe "$build/windows-shell-commands/menu-action-probe")
fi
me=$(id -un)
# The screenshots are taken where the starting user may write.
shots="$root/shots"
mkdir -m 0700 "$shots"
[[ $(id -u) -ne 0 ]] || ! id -u qvtest >/dev/null 2>&1 || chown qvtest: "$shots"
# A percent sign in the prefix, written as the Desktop Entry rules say; the
# tree only checked, as GLib (gio, GNOME's menus) looks for the Exec
# program before it reads the %% escape, and takes such an entry as broken.
escaped="$root/$me/a 100% prefix"
cmake --install "$build" --prefix "$escaped" >/dev/null
chmod 0755 "$root/$me"
check_tree "$escaped" "$me"
for mask in 002 022; do
  # A prefix of the installing user's own (as root, a tree then given to
  # the ordinary account), and, as root, a root-owned one the ordinary
  # account starts from.
  owners=("$me")
  [[ $(id -u) -eq 0 ]] && id -u qvtest >/dev/null 2>&1 && owners=(qvtest root)
  for owner in "${owners[@]}"; do
    prefix="$root/$owner $mask/a prefix"
    (umask "$mask" && cmake --install "$build" --prefix "$prefix" >/dev/null)
    if [[ $owner != root && $owner != "$me" ]]; then
      chown -R "$owner:" "$root/$owner $mask"
    fi
    chmod 0755 "$root/$owner $mask"
    check_tree "$prefix" "$owner"
    if [[ -n $starts ]]; then
      user=""
      [[ $owner == root || $owner != "$me" ]] && user=qvtest
      start_installed "$prefix" "$user" "$shots/workbench-$owner-umask-$mask.png"
    fi
  done
done
echo "install_test: installed trees checked under $root"
