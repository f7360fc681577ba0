#!/usr/bin/env bash
# Sets up the machine, builds the desktop (release, no sanitizers) into
# build/release, lays it out as it is installed (the program beside
# resources/subsystems with the environment manager yvo, the AI subsystem
# and the mount-SQL broker plovern) and starts `quovanta` against a freshly
# started host-sim with the sample host on free loopback ports.
#
# With a display ($DISPLAY) the desktop runs until it is quit (Ctrl-C asks
# it to quit as Quit does: the subsystems drain and stop first). Without
# one it runs under Xvfb, saves screenshots of the splash and of the main
# window to build/release/desktop-screens, and quits.
#
#   scripts/desktop.sh [quovanta arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/release"
screens="$build/desktop-screens"

if [[ -z "${QV_DESKTOP_BUILT:-}" ]]; then
  "$root/scripts/setup.sh"
  jobs=${QV_JOBS:-$(nproc)}
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_SANITIZE=OFF >/dev/null
  targets=(quovanta kestrune-package plovern-package host-sim)
  echo "building ${targets[*]} (release) in $build ..."
  if ! cmake --build "$build" -j "$jobs" --target "${targets[@]}" >"$build/desktop-build.log" 2>&1; then
    tail -n 60 "$build/desktop-build.log" >&2
    echo "build failed; full log: $build/desktop-build.log" >&2
    exit 1
  fi
  export QV_DESKTOP_BUILT=1
fi

# No display: the same script again on an X server and session bus of its own.
if [[ -z "${DISPLAY:-}" ]]; then
  QV_DESKTOP_HEADLESS=1 exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" dbus-run-session -- "$0" "$@"
fi
headless=${QV_DESKTOP_HEADLESS:-}

work=$(mktemp -d)
sim_pid=""
desktop_pid=""
watcher_pid=""
cleanup() {
  for pid in "$watcher_pid" "$desktop_pid" "$sim_pid"; do
    if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The installed layout: the command, the program it starts and the resource
# folder beside them.
app="$work/app"
packages="$app/resources/subsystems"
mkdir -p "$packages"
cp "$build/desktop/quovanta" "$build/desktop/quovanta-desktop" "$app/"
cp -r "$build/desktop/ai-resources/resources/subsystems/yvo" "$build/desktop/ai-resources/resources/subsystems/ai" \
  "$build/desktop/resources/subsystems/plovern" "$packages/"

# A sample host on free loopback ports; its ready line names them.
source "$root/scripts/sample-host.sh"
start_sample_host "$build" "$work"
port() { grep -o "\"$1\":[0-9]*" <<<"$ports" | cut -d: -f2 || true; }
export ZEZUZ_HOST=127.0.0.1 ZEZUZ_USER=DEMO ZEZUZ_PASSWORD=demo-pass
export ZEZUZ_SIGNON_PORT=$(port signon) ZEZUZ_COMMAND_PORT=$(port command)
echo "host-sim (sample host) on 127.0.0.1: $ports"

export QUOVANTA_LOG=${QUOVANTA_LOG:-info}
if [[ -z "$headless" ]]; then
  echo "starting $app/quovanta (Ctrl-C quits)"
  "$app/quovanta" "$@" &
  desktop_pid=$!
  trap 'kill -TERM "$desktop_pid" 2>/dev/null || true' INT
  status=0
  wait "$desktop_pid" || status=$?
  # A wait cut short by Ctrl-C: wait for the shutdown itself.
  while kill -0 "$desktop_pid" 2>/dev/null; do wait "$desktop_pid" || status=$?; done
  desktop_pid=""
  echo "quovanta exited with $status"
  exit "$status"
fi

# Headless: the splash while the subsystems start, the main window after.
mkdir -p "$screens"
log="$screens/quovanta.log"
shot() { /usr/bin/python3 "$root/scripts/screenshot.py" "$screens/$1" && echo "screenshot: $screens/$1"; }
# A release start hands over within a few tenths of a second, less than a
# shot takes to start: a watcher, ready before the program starts, saves the
# splash once it has painted, holding the program for the shot.
rm -f "$screens/splash.png"
coproc splash_watch { /usr/bin/python3 "$root/scripts/screenshot.py" --painted "Starting Quovanta" "$screens/splash.png" 2>&1; }
watcher_pid=$splash_watch_PID
read -r _ <&"${splash_watch[0]}" || true
"$app/quovanta" "$@" 2>"$log" &
desktop_pid=$!
echo "$desktop_pid" >&"${splash_watch[1]}"
wait_for() {
  for _ in $(seq 600); do
    grep -q "$1" "$log" 2>/dev/null && return 0
    kill -0 "$desktop_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
watcher_said=$(cat <&"${splash_watch[0]}" || true)
wait "$watcher_pid" 2>/dev/null || true
watcher_pid=""
if [[ -s "$screens/splash.png" ]]; then
  echo "screenshot: $screens/splash.png"
else
  echo "no splash screenshot: ${watcher_said:-the watcher ended}" >&2
fi
if wait_for "handed over to the main window"; then
  sleep 2
  shot main-window.png
elif grep -q '"kind\\":\\"failed' "$log"; then
  sleep 1
  shot splash-failed.png
  echo "the start failed; see $log" >&2
fi
kill -TERM "$desktop_pid"
status=0
wait "$desktop_pid" || status=$?
desktop_pid=""
echo "quovanta exited with $status (log: $log)"
exit "$status"
