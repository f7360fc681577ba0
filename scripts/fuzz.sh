#!/usr/bin/env bash
# Fuzzes for real: builds the fuzz targets (fuzz/) with clang-19 and libFuzzer
# into build/fuzz, then runs each named target (all by default) for the given
# number of seconds (default 60) after its seeds and past findings.
#
#   scripts/fuzz.sh [seconds] [target...]     e.g. scripts/fuzz.sh 300 sql_format json_reader
#   scripts/fuzz.sh --build [target...]       only builds them
#
# Inputs that reach new code are kept in build/fuzz/corpus/<target> (outside
# the tree); crashes, leaks and slow inputs go to build/fuzz/findings/<target>/.
# A finding worth keeping becomes a file in fuzz/regressions/<target>/ once its
# fault is mended, and then runs with every test. The exit status is 1 when
# any target found something.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=60
build_only=false
if [[ ${1:-} == --build ]]; then
  build_only=true
  shift
elif [[ $# -gt 0 && $1 =~ ^[0-9]+$ ]]; then
  seconds=$1
  ((seconds > 0)) || { echo "give a time of at least one second" >&2; exit 2; }
  shift
fi
"$root/scripts/setup.sh" --fuzz

build="$root/build/fuzz"
jobs=${QV_JOBS:-4}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
  -DQV_FUZZ=ON -DQV_TESTS=OFF -DQV_BENCH=OFF "${launcher[@]}" >/dev/null

targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in "$root"/fuzz/targets/*.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi
executables=()
for target in "${targets[@]}"; do
  [[ -f "$root/fuzz/targets/$target.cpp" ]] || { echo "no fuzz target $target (fuzz/targets/$target.cpp)" >&2; exit 2; }
  executables+=("fuzz_$target")
done
echo "building ${#executables[@]} fuzz targets with clang-19 in $build ..."
if ! cmake --build "$build" -j "$jobs" --target "${executables[@]}" >"$build/fuzz-build.log" 2>&1; then
  tail -n 60 "$build/fuzz-build.log" >&2
  echo "build failed; full log: $build/fuzz-build.log" >&2
  exit 1
fi
$build_only && exit 0

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
found=()
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  mkdir -p "$corpus" "$findings"
  seeds=()
  for folder in "$root/fuzz/corpus/$target" "$root/fuzz/regressions/$target"; do
    [[ -d $folder ]] && seeds+=("$folder")
  done
  echo "fuzzing $target for ${seconds}s (log: $findings/fuzz.log)"
  # The first folder receives new inputs; the tree's seeds are only read.
  # Allocations above 256 MiB are findings, as in the ordinary test runs.
  if ! "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=20 -malloc_limit_mb=256 -rss_limit_mb=4096 \
      -artifact_prefix="$findings/" -print_final_stats=1 "$corpus" "${seeds[@]}" </dev/null >"$findings/fuzz.log" 2>&1; then
    found+=("$target")
    grep -aE '^(==[0-9]+==ERROR|SUMMARY|.*fuzz check failed|artifact_prefix|Test unit written)' "$findings/fuzz.log" | head -n 8 >&2 || true
  fi
done
if ((${#found[@]})); then
  echo "findings in: ${found[*]} (see build/fuzz/findings/<target>/)" >&2
  exit 1
fi
echo "no findings"
