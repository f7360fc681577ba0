#!/usr/bin/env bash
# The test job's guard of the fuzz tree (scripts/fuzz.sh builds it rarely):
# configures it as fuzz.sh does (clang-19, QV_FUZZ=ON, QV_TESTS=OFF), which
# fails on a rule that needs a test target, then checks the syntax of the
# desktop's library with clang-19 and libstdc++, where g++ accepts what clang
# refuses (the library most fuzz targets link). About half a minute on 2 cores.
#   scripts/fuzz-tree-check.sh [tree]     (default build/fuzz-check)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree=${1:-$root/build/fuzz-check}
if ! command -v clang++-19 >/dev/null; then
  echo "fuzz-tree-check: clang++-19 is not installed (scripts/setup.sh --fuzz); not checked"
  exit 0
fi
# No precompiled headers: a syntax check reads the headers itself.
if ! CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_FUZZ=ON -DQV_TESTS=OFF \
  -DQV_BENCH=OFF -DQV_PCH=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$tree.configure.log" 2>&1; then
  tail -n 30 "$tree.configure.log" >&2
  echo "fuzz-tree-check: the fuzz tree does not configure (QV_TESTS=OFF); full log: $tree.configure.log" >&2
  exit 1
fi
python3 - "$tree/compile_commands.json" >"$tree/syntax-commands" <<'PY'
import json, shlex, sys
for entry in json.load(open(sys.argv[1])):
    words = shlex.split(entry["command"])
    if not any("/quovanta_lib.dir/" in w for w in words):
        continue
    kept, skip = [words[0], "-fsyntax-only"], False
    for word in words[1:]:
        if skip:
            skip = False
        elif word == "-o":
            skip = True
        elif word != "-c":
            kept.append(word)
    print(shlex.quote(entry["directory"]) + "\t" + " ".join(shlex.quote(w) for w in kept))
PY
[[ -s "$tree/syntax-commands" ]] || { echo "fuzz-tree-check: no sources of quovanta_lib in $tree" >&2; exit 1; }
if ! while IFS=$'\t' read -r dir command; do printf '%s\0' "cd $dir && $command"; done <"$tree/syntax-commands" |
  xargs -0 -P "${QV_JOBS:-2}" -n 1 bash -c >"$tree/syntax.log" 2>&1; then
  grep -m 20 "error:" "$tree/syntax.log" >&2 || tail -n 30 "$tree/syntax.log" >&2
  echo "fuzz-tree-check: clang-19 refuses the desktop's library; full log: $tree/syntax.log" >&2
  exit 1
fi
echo "fuzz-tree-check: the fuzz tree configures and clang-19 reads the desktop's library"
