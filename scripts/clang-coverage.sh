#!/usr/bin/env bash
# Source-based coverage of the whole test job with clang-19: builds every
# target without sanitizers, instrumented (-fprofile-instr-generate
# -fcoverage-mapping -O0), in build/clangcov, runs every CTest test with the
# profiles written under build/clangcov/profiles, merges them and writes the
# reports. Unlike g++'s gcov it counts the lines inside coroutine bodies.
#
#   scripts/clang-coverage.sh [report-dir]       default build/clangcov/report
#   scripts/clang-coverage.sh --report [dir]     only merges and reports anew
#
# The report folder receives summary.txt (every file with its line and region
# coverage, lowest line coverage first), report.txt (llvm-cov's own table),
# coverage.json (llvm-cov's summary export) and show/<path>.txt (each source
# annotated with its line counts, and the regions of a line that did not all
# run). Tests, fuzz drivers, benchmarks and the build tree are left out.
# Extra ctest arguments go in QV_COVERAGE_CTEST (e.g. "-R rudiv").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
report_only=false
if [[ ${1:-} == --report ]]; then
  report_only=true
  shift
fi
build="$root/build/clangcov"
report=$(realpath -m "${1:-$build/report}")
jobs=${QV_JOBS:-4}
profiles="$build/profiles"

if ! $report_only; then
  "$root/scripts/setup.sh" --coverage
  # The profile path is built into every binary, not only given in the
  # environment: the tests start some programs with an environment of their
  # own (the MCP client check's server, with only a few variables), and those
  # would write default.profraw into their working folder. %4m merges the
  # counts of one binary's processes into a pool of four files as they end
  # (locked), instead of a file per process. A process that ends by a signal
  # or _exit writes none.
  generate="-fprofile-instr-generate=$profiles/%4m.profraw"
  flags="$generate -fcoverage-mapping -O0"
  # No debug information: the reports need none and it slows the compile.
  CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS_DEBUG= -DCMAKE_C_FLAGS_DEBUG= \
    -DCMAKE_EXE_LINKER_FLAGS="$generate" -DCMAKE_SHARED_LINKER_FLAGS="$generate" >/dev/null
  cmake --build "$build" -j "$jobs"
  rm -rf "$profiles"
  mkdir -p "$profiles"
  (cd "$build" && LLVM_PROFILE_FILE="$profiles/%4m.profraw" \
    ctest -j "${QV_TEST_JOBS:-$jobs}" --timeout 900 --output-on-failure ${QV_COVERAGE_CTEST:-} | tee "$build/ctest.log") || true
fi

llvm-profdata-19 merge -sparse -o "$build/merged.profdata" "$profiles"/*.profraw
# Every instrumented executable and shared object of the build tree.
objects=()
while IFS= read -r file; do
  if readelf -S "$file" 2>/dev/null | grep -q __llvm_covmap; then
    objects+=(-object "$file")
  fi
done < <(find "$build" -type f \( -perm -u+x -o -name '*.so*' \) ! -name '*.o' ! -path '*/CMakeFiles/*' | sort)
ignore='(^|/)(tests|fuzz|bench|build)/|^/usr/'
mkdir -p "$report"
rm -rf "$report/show"
common=(-instr-profile="$build/merged.profdata" -ignore-filename-regex="$ignore" "${objects[@]:1}")
llvm-cov-19 report "${common[@]}" >"$report/report.txt"
llvm-cov-19 export -summary-only -format=text "${common[@]}" >"$report/coverage.json"
llvm-cov-19 show -format=text -show-line-counts-or-regions -output-dir="$report/show.tmp" "${common[@]}"
# llvm-cov names each file by its absolute path under coverage/; the reports
# name it by its path in the tree.
mkdir -p "$report/show"
(cd "$report/show.tmp/coverage$root" && find . -name '*.txt' -print0 | xargs -0 cp --parents -t "$report/show")
rm -rf "$report/show.tmp"
python3 - "$report/coverage.json" "$root" >"$report/summary.txt" <<'EOF'
import json, sys
data = json.load(open(sys.argv[1]))["data"][0]
root = sys.argv[2].rstrip("/") + "/"
rows = []
for f in data["files"]:
    s = f["summary"]
    name = f["filename"].removeprefix(root)
    lines, regions = s["lines"], s["regions"]
    rows.append((lines["percent"], regions["percent"], name, lines, regions))
rows.sort(key=lambda r: (r[0], r[1], r[2]))
print(f"{'lines %':>8} {'missed/lines':>13} {'regions %':>10} {'missed/regions':>15}  file")
for lp, rp, name, lines, regions in rows:
    print(f"{lp:8.1f} {lines['count'] - lines['covered']:>6}/{lines['count']:<6} {rp:10.1f} "
          f"{regions['count'] - regions['covered']:>7}/{regions['count']:<7}  {name}")
t = data["totals"]
print(f"\ntotal: lines {t['lines']['percent']:.1f}% ({t['lines']['covered']}/{t['lines']['count']}), "
      f"regions {t['regions']['percent']:.1f}% ({t['regions']['covered']}/{t['regions']['count']}), "
      f"functions {t['functions']['percent']:.1f}%")
EOF
echo "reports in $report (summary.txt, report.txt, show/)"
