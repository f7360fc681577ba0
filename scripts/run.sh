#!/usr/bin/env bash
# Sets up the machine, builds (release, no sanitizers) into build/release, and
# runs zezuz-cmd: against the host named by ZEZUZ_HOST (with ZEZUZ_USER and
# ZEZUZ_PASSWORD), or, when ZEZUZ_HOST is not set, against a freshly started
# host-sim with the sample host on free loopback ports, stopped afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

build="$root/build/release"
jobs=${QV_JOBS:-$(nproc)}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_SANITIZE=OFF >/dev/null
targets=(zezuz-cmd)
if [[ -z "${ZEZUZ_HOST:-}" ]]; then targets+=(host-sim voduzo-mount); fi
echo "building ${targets[*]} (release) in $build ..."
if ! cmake --build "$build" -j "$jobs" --target "${targets[@]}" >"$build/run-build.log" 2>&1; then
  tail -n 60 "$build/run-build.log" >&2
  echo "build failed; full log: $build/run-build.log" >&2
  exit 1
fi

cmd="$build/ZEZUZ/zezuz-cmd"

if [[ -n "${ZEZUZ_HOST:-}" ]]; then
  "$cmd" "${ZEZUZ_DEMO_COMMAND:-CHKOBJ OBJ(QSYS/QCMDEXC) OBJTYPE(*PGM)}"
  exit $?
fi

# A sample host on free loopback ports. Its ready line (JSON on standard output)
# names the ports; its log goes to a file beside it.
work=$(mktemp -d)
sim_pid=""
cleanup() {
  # Never remove files through a drive that is still mounted.
  if mountpoint -q "$work/drive" 2>/dev/null; then fusermount3 -uz "$work/drive" 2>/dev/null || true; fi
  if [[ -n "$sim_pid" ]] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

source "$root/scripts/sample-host.sh"
start_sample_host "$build" "$work"
ready=$(head -n 1 "$work/ready")
signon_port=$(grep -o '"signon":[0-9]*' <<<"$ports" | cut -d: -f2 || true)
command_port=$(grep -o '"command":[0-9]*' <<<"$ports" | cut -d: -f2 || true)
if [[ -z "$signon_port" || -z "$command_port" ]]; then
  echo "host-sim did not report its sign-on and remote-command ports: $ready" >&2
  exit 1
fi
echo "host-sim (sample host) on 127.0.0.1: sign-on $signon_port, remote command $command_port"

export ZEZUZ_HOST=127.0.0.1 ZEZUZ_USER=DEMO ZEZUZ_PASSWORD=demo-pass
export ZEZUZ_SIGNON_PORT=$signon_port ZEZUZ_COMMAND_PORT=$command_port
file_port=$(grep -o '"file":[0-9]*' <<<"$ports" | cut -d: -f2 || true)

# The drive: mount the sample host, use it with ordinary tools, unmount.
drive_demo() {
  local mp="$work/drive" control="$work/drive-control" out="$work/drive.out"
  mkdir -m 0700 "$mp"
  mkfifo "$control"
  "$build/mount/voduzo-mount" --mount-point "$mp" --file-port "$file_port" \
    <"$control" >"$out" 2>&1 &
  local mount_pid=$!
  exec 3>"$control"
  for _ in $(seq 300); do
    grep -q '^Mounted' "$out" 2>/dev/null && break
    kill -0 "$mount_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q '^Mounted' "$out" 2>/dev/null; then
    exec 3>&-
    kill -TERM "$mount_pid" 2>/dev/null || true
    wait "$mount_pid" 2>/dev/null || true
    echo "the drive could not be mounted here:" >&2
    tail -n 5 "$out" >&2
    return 1
  fi
  head -n 1 "$out"
  local source="$mp/QSYS/DEMOLIB/QRPGLESRC"
  echo; echo "\$ ls -l QSYS/DEMOLIB"; ls -l "$mp/QSYS/DEMOLIB"
  echo; echo "\$ ls -l QSYS/DEMOLIB/QRPGLESRC"; ls -l "$source"
  echo; echo "\$ cat QSYS/DEMOLIB/QRPGLESRC/HELLO.rpgle"; cat "$source/HELLO.rpgle"
  echo; echo "(the member edited: its greeting changed, then read back)"
  local edited
  edited=$(sed "s/Hello from ZID i/Hello from the drive/" "$source/HELLO.rpgle")
  printf '%s\n' "$edited" >"$source/HELLO.rpgle"
  grep -n greeting "$source/HELLO.rpgle"
  echo; echo "stop"
  echo stop >&3
  exec 3>&-
  wait "$mount_pid"
}

if [[ -e /dev/fuse ]] && command -v fusermount3 >/dev/null; then
  drive_demo || echo "(showing the command demo instead)"
else
  echo "FUSE is not available here (/dev/fuse or fusermount3 is missing): showing the command demo instead"
fi
status=0
for command in "CRTLIB LIB(ZEZUZDEMO) TEXT('Created by zezuz-cmd')" \
               "CHKOBJ OBJ(DEMOLIB/NOSUCHFILE) OBJTYPE(*FILE)"; do
  echo
  echo "> $command"
  "$cmd" "$command" || status=$?
done
# The second command fails on purpose (exit status 2: the host ran it and said no).
if [[ $status -ne 0 && $status -ne 2 ]]; then exit $status; fi
exit 0
