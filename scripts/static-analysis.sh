#!/usr/bin/env bash
# Runs one of the static analysers over every source of the tree (the
# components, host-sim, the tests, bench and the fuzz targets). Not part of
# the test job; see "Static analysis" in DEVELOPING.md for what they report.
#
#   scripts/static-analysis.sh cppcheck     findings in build/analysis/cppcheck.txt
#   scripts/static-analysis.sh clang-tidy   one report per source in build/analysis/clang-tidy/
#   scripts/static-analysis.sh analyzer     clang 19's static analyzer alone, build/analysis/analyzer/
#   scripts/static-analysis.sh warnings     an -O2 build with g++'s flow warnings, build/warnings/warnings.log
#   scripts/static-analysis.sh standalone   every source compiled alone by g++ (syntax only), the errors on standard output
#
# QV_JOBS sets the number of parallel jobs (default: all processors).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${QV_JOBS:-$(nproc)}
tool=${1:?usage: scripts/static-analysis.sh cppcheck|clang-tidy|analyzer|warnings|standalone}
analysis=$root/build/analysis

# Each source alone (no unity batches, no precompiled header), so that a
# finding names its own file and a missing include shows.
configure_analysis() {
  cmake -S "$root" -B "$analysis" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=OFF \
    -DQV_PCH=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
}

case $tool in
cppcheck)
  configure_analysis
  # Third-party headers are not read (missingIncludeSystem): cppcheck 2.10
  # parses neither Asio's nor libstdc++'s C++23 headers usefully.
  cppcheck --project="$analysis/compile_commands.json" --enable=warning,performance,portability \
    --inline-suppr -j "$jobs" --suppress=missingIncludeSystem --std=c++20 --library=googletest \
    "--template={file}:{line}:{column}: {severity}: {message} [{id}]" \
    --output-file="$analysis/cppcheck.txt" >/dev/null
  echo "$analysis/cppcheck.txt"
  ;;
clang-tidy)
  configure_analysis
  # clang 14 lacks the conditionally trivial special members libstdc++ 12's
  # <expected> is written with (its header then declares nothing). A copy
  # with plain special members stands in for it during the analysis only.
  shim=$analysis/clang14-shim
  mkdir -p "$shim"
  python3 - "$shim/expected" <<'EOF'
import re, sys
s = open('/usr/include/c++/12/expected').read()
s = s.replace('#if __cplusplus > 202002L && __cpp_concepts >= 202002L', '#if __cplusplus > 202002L')
for line in ('      expected(const expected&) = default;\n', '      expected(expected&&) = default;\n',
             '      constexpr ~expected() = default;\n'):
    s = s.replace(line, '')
s = re.sub(r'\n\s*&& \(!is_trivially_(copy|move)_constructible_v<_Tp>\n\s*\|\| !is_trivially_\1_constructible_v<_Er>\)', '', s)
s = re.sub(r'\n\s*&& \(!is_trivially_(copy|move)_constructible_v<_Er>\)', '', s)
s = re.sub(r'constexpr ~expected\(\)\s*requires \(!is_trivially_destructible_v<_\w+>\)(\s*\|\| \(!is_trivially_destructible_v<_Er>\))?',
           'constexpr ~expected()', s)
open(sys.argv[1], 'w').write(s)
EOF
  out=$analysis/clang-tidy
  mkdir -p "$out"
  python3 -c 'import json, sys; print("\n".join(e["file"] for e in json.load(open(sys.argv[1]))))' \
    "$analysis/compile_commands.json" |
    QV_ROOT=$root QV_OUT=$out QV_SHIM=$shim QV_ANALYSIS=$analysis xargs -P "$jobs" -n 1 bash -c '
      report=$QV_OUT/$(echo "${1#"$QV_ROOT"/}" | tr / _).txt
      clang-tidy-14 -p "$QV_ANALYSIS" --quiet --header-filter="^$QV_ROOT/[a-zA-Z-]+/" \
        --checks="-*,bugprone-*,-bugprone-easily-swappable-parameters,clang-analyzer-*,cert-err33-c" \
        --extra-arg=-std=c++2b --extra-arg-before=-isystem"$QV_SHIM" "$1" >"$report" 2>&1 || true' _
  grep -h -E "^$root/.*: (warning|error): " "$out"/*.txt | sort -u >"$analysis/clang-tidy.txt" || true
  echo "$analysis/clang-tidy.txt"
  ;;
analyzer)
  # clang 19 parses what clang 14 cannot (lambdas that capture structured
  # bindings among it); its analyzer runs with the default checkers and the
  # uninitialized-member check.
  configure_analysis
  out=$analysis/analyzer
  mkdir -p "$out"
  python3 - "$analysis/compile_commands.json" "$root" "$out" <<'EOF' | xargs -P "$jobs" -d '\n' -n 1 bash -c 'eval "$1"' _
import json, shlex, sys
root, out = sys.argv[2], sys.argv[3]
for e in json.load(open(sys.argv[1])):
    args = shlex.split(e['command'])
    at = args.index('-o')
    del args[at:at + 2]
    args = ['clang++-19'] + [a for a in args[1:] if a not in ('-c', '-g', '-O2') and not a.startswith(('-W', '--param'))]
    args += ['--analyze', '-Xanalyzer', '-analyzer-output=text', '-Xanalyzer',
             '-analyzer-checker=optin.cplusplus.UninitializedObject', '-o', '/dev/null']
    report = out + '/' + e['file'][len(root) + 1:].replace('/', '_') + '.txt'
    print('cd ' + shlex.quote(e['directory']) + ' && ' + shlex.join(args) + ' >' + shlex.quote(report) + ' 2>&1 || true')
EOF
  grep -h -E "^$root/.*: (warning|error): " "$out"/*.txt | sort -u >"$analysis/analyzer.txt" || true
  echo "$analysis/analyzer.txt"
  ;;
warnings)
  flags="-O2 -DNDEBUG -Wnull-dereference -Wduplicated-cond -Wduplicated-branches -Wlogical-op -Wshadow=local
    -Wdangling-pointer=2 -Wmaybe-uninitialized -Wrestrict -Wformat=2 -Warray-bounds=2 -Wstringop-overflow=4
    -Wimplicit-fallthrough=3 -Wcast-align=strict -Wsign-compare"
  flags=$(echo $flags)
  cmake -S "$root" -B "$root/build/warnings" -G Ninja -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=$flags" \
    "-DCMAKE_C_FLAGS=$flags" -DQV_UNITY_BATCH=8 >/dev/null
  ninja -C "$root/build/warnings" -k 0 -j "$jobs" >"$root/build/warnings/warnings.log" 2>&1 || true
  { grep -E "warning: |error: " "$root/build/warnings/warnings.log" || true; } | sort -u | wc -l
  echo "$root/build/warnings/warnings.log"
  ;;
standalone)
  # A source that compiles only inside the precompiled header or next to
  # the other sources of its unity batch shows here.
  configure_analysis
  python3 - "$analysis/compile_commands.json" <<'EOF' | xargs -P "$jobs" -d '\n' -n 1 bash -c 'eval "$1"' _
import json, shlex, sys
for e in json.load(open(sys.argv[1])):
    args = shlex.split(e['command'])
    at = args.index('-o')
    del args[at:at + 2]
    args = [a for a in args if a not in ('-g', '-O2')] + ['-fsyntax-only']
    print('cd ' + shlex.quote(e['directory']) + ' && ' + shlex.join(args) + ' 2>&1 | grep " error: " || true')
EOF
  ;;
*)
  echo "usage: scripts/static-analysis.sh cppcheck|clang-tidy|analyzer|warnings|standalone" >&2
  exit 2
  ;;
esac
