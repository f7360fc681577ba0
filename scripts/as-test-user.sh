#!/usr/bin/env bash
# Runs a test program as the ordinary account qvtest (scripts/setup.sh makes
# it) when the tests run as root, as CTest's "<test>_as_user" entries do: the
# user who mounts a drive or serves a pipe on a desktop is not root, and what
# root alone gets away with (unmounting any mount, reading any folder) must not
# hide a fault. The program gets a fresh private runtime folder
# (XDG_RUNTIME_DIR, 0700) and the account's home, or a fresh one when that
# cannot be written.
#   scripts/as-test-user.sh <source tree> <program> [arguments...]
# Ends with 77 (the tests' skip status) and the reason when the run is not
# root (the tests have then run as an ordinary user already), when the
# account is missing, or when the account cannot reach the program or the
# source tree (a clone under a folder only root may enter, such as /root).
set -euo pipefail
user=qvtest
skip() {
  echo "skipped: $*"
  exit 77
}
source_tree=$1
program=$2
shift 2
[[ $(id -u) -eq 0 ]] || skip "not run as root: the tests have run as an ordinary user already"
id -u "$user" >/dev/null 2>&1 || skip "there is no user $user (scripts/setup.sh creates it)"
as_user=(setpriv --reuid="$user" --regid="$user" --init-groups)
command -v setpriv >/dev/null || skip "setpriv (util-linux) is not installed"

# The first folder on the way to $1 that the account may not pass, if any.
blocked_on_the_way() {
  local path=$1 prefix=""
  local IFS=/
  for part in ${path#/}; do
    prefix+=/$part
    if ! "${as_user[@]}" test -x "$prefix"; then
      echo "$prefix"
      return
    fi
  done
}
for needed in "$program" "$source_tree"; do
  if ! "${as_user[@]}" test -r "$needed" -a -x "$needed"; then
    blocked=$(blocked_on_the_way "$needed")
    skip "$user cannot reach ${blocked:-$needed} (build in a clone it can read, for example under /tmp)"
  fi
done

run=$(mktemp -d /tmp/qvtest-run-XXXXXX)
home=$(getent passwd "$user" | cut -d: -f6)
made_home=""
if [[ -z $home ]] || ! "${as_user[@]}" test -d "$home" -a -w "$home"; then
  home=$(mktemp -d /tmp/qvtest-home-XXXXXX)
  made_home=$home
fi
cleanup() {
  rm -rf "$run"
  [[ -z $made_home ]] || rm -rf "$made_home"
}
trap cleanup EXIT
chown "$user:$user" "$run" ${made_home:+"$made_home"}
chmod 0700 "$run" ${made_home:+"$made_home"}
status=0
"${as_user[@]}" env -u TMPDIR HOME="$home" USER="$user" LOGNAME="$user" XDG_RUNTIME_DIR="$run" \
  "$program" "$@" || status=$?
exit "$status"
