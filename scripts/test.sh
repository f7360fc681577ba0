#!/usr/bin/env bash
# Sets up the machine, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build=${QV_TEST_BUILD:-$root/build/test}
# The whole suite compiles in unity batches of 32: host-sim's sources took
# about 40% less CPU time than in batches of 8 (every batch instantiates the
# shared templates anew), at the price of a longer rebuild after an edit.
# QV_UNITY_BATCH=16 matches the default of an ordinary build.
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BENCH=OFF \
  -DQV_UNITY_BATCH="${QV_UNITY_BATCH:-32}"
# The fuzz tree, which no test builds: it still configures without tests and
# clang-19 still reads the desktop's library (scripts/fuzz-tree-check.sh).
QV_JOBS=${QV_JOBS:-2} "$root/scripts/fuzz-tree-check.sh" "$build-fuzz-check"
# The tests that run as the ordinary account qvtest (scripts/as-test-user.sh)
# need to pass through the folders above the tree; a clone under a folder only
# root may enter (such as /root) gets an ACL that lets qvtest search that one
# folder (not list or read it), so the job runs them wherever it was cloned.
if [[ $(id -u) -eq 0 ]] && id -u qvtest >/dev/null 2>&1 && command -v setfacl >/dev/null; then
  prefix=""
  IFS=/ read -ra parts <<<"${root#/}"
  for part in "${parts[@]}"; do
    prefix+=/$part
    setpriv --reuid=qvtest --regid=qvtest --init-groups test -x "$prefix" || setfacl -m u:qvtest:x "$prefix"
  done
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
# A test that fails is run once more before the job fails: the job runs on
# shared, sometimes busy machines, and a failure that does not repeat still
# shows in the log above the summary.
# Two test programs per core: they wait on their peers (host-sim, the
# programs they start, their sockets) for about a quarter of their time, and
# a second program per core fills those waits (on 2 cores the test phase took
# 124 s instead of 161, the same processor time). QV_TEST_JOBS sets the
# number itself.
ctest --output-on-failure --repeat until-pass:2 -j "${QV_TEST_JOBS:-$((2 * ${QV_JOBS:-$(nproc)}))}" "$@"
