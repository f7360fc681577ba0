#!/usr/bin/env bash
# Sets up the machine and builds the benchmarks (release, no sanitizers) into
# build/bench, then runs the ones named: scripts/bench.sh mount_drive rudiv_ifs
# [-- benchmark options]. Without names it builds them all and lists them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build=${QV_BENCH_BUILD:-$root/build/bench}
names=()
while [[ $# -gt 0 && "$1" != "--" ]]; do names+=("$1"); shift; done
[[ "${1:-}" == "--" ]] && shift
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DQV_SANITIZE=OFF -DQV_TESTS=OFF -DQV_BENCH=ON
if [[ ${#names[@]} -eq 0 ]]; then
  ls "$build/bench" | grep '^bench_'
  exit 0
fi
for name in "${names[@]}"; do
  "$build/bench/bench_${name#bench_}" "$@"
done
