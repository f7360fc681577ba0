#!/usr/bin/env bash
# Captures fuzz seeds from real exchanges: runs the tests that talk to
# host-sim with a recording relay in front of it (fuzz/capture), sorts what
# crossed the wire into seeds per fuzz target, and adds to fuzz/corpus/<target>
# only the seeds that reach code the corpus does not reach yet (libFuzzer's
# merge, in the clang-19 build of scripts/fuzz.sh). Review and commit the new
# files afterwards.
#
#   scripts/fuzz-seeds.sh [ctest options...]     e.g. scripts/fuzz-seeds.sh -R 'zezuz|rudiv_ifs'
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --fuzz
build=${QV_TEST_BUILD:-$root/build/test}
jobs=${QV_JOBS:-4}
work="$root/build/seeds"

"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON
rm -rf "$work"
mkdir -p "$work"
echo "running the tests with the recording relay (outcomes do not matter here) ..."
HOSTSIM_BINARY="$build/fuzz/fuzz-capture-host" QV_CAPTURE_DIR="$work/capture" \
  ctest --test-dir "$build" -j "$jobs" -LE fuzz "$@" >"$work/ctest.log" 2>&1 || true
"$build/fuzz/fuzz-sort-seeds" "$work/capture" "$work/raw"

targets=()
for folder in "$work"/raw/*/; do
  target=$(basename "$folder")
  [[ -f "$root/fuzz/targets/$target.cpp" ]] && targets+=("$target")
done
"$root/scripts/fuzz.sh" --build "${targets[@]}"
for target in "${targets[@]}"; do
  mkdir -p "$root/fuzz/corpus/$target"
  before=$(find "$root/fuzz/corpus/$target" -type f | wc -l)
  "$root/build/fuzz/fuzz/fuzz_$target" -merge=1 -timeout=20 -malloc_limit_mb=256 \
    "$root/fuzz/corpus/$target" "$work/raw/$target" >"$work/merge-$target.log" 2>&1 ||
    echo "merging $target failed: $work/merge-$target.log" >&2
  after=$(find "$root/fuzz/corpus/$target" -type f | wc -l)
  echo "$target: $((after - before)) new seeds"
done
