#!/usr/bin/env bash
# Runs two copies of a test program at once, as two trees' test jobs (or a
# rerun beside a running suite) do on one machine, and fails when either copy
# fails: a test that writes a file, folder or pipe under a name of its own
# choosing in a shared place (the temporary folder, the user's runtime folder)
# meets the other copy there. Usage:
#   scripts/side-by-side.sh [BUILD_DIR] [PROGRAM FILTER]...
# BUILD_DIR defaults to build/test; without pairs it runs the suites that
# have kept files in the temporary folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/test}
shift || true
if [ $# -eq 0 ]; then
  set -- rudiv/rudiv_test 'ArchiveStreams.*' \
         mount/voduzo_test 'LibraryCopyRecords.*'
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
logs=$(mktemp -d "${TMPDIR:-/tmp}/side-by-side-XXXXXX")
trap 'rm -rf "$logs"' EXIT
failed=0
while [ $# -ge 2 ]; do
  program=$build/$1 filter=$2
  shift 2
  "$program" --gtest_brief=1 --gtest_filter="$filter" >"$logs/a" 2>&1 & a=$!
  "$program" --gtest_brief=1 --gtest_filter="$filter" >"$logs/b" 2>&1 & b=$!
  for copy in a b; do
    pid=$a
    [ $copy = b ] && pid=$b
    if wait "$pid"; then continue; fi
    failed=1
    echo "== $program $filter: copy $copy failed" >&2
    grep -v ' INFO ' "$logs/$copy" | tail -40 >&2
  done
  [ $failed = 0 ] && echo "$program $filter: both copies passed"
done
exit $failed
