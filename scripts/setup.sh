#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the benchmarks need.
# Idempotent; run as root (or with sudo available) on a fresh machine.
#   scripts/setup.sh --fuzz   also the compiler and libFuzzer scripts/fuzz.sh builds with
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git lld
  libboost1.81-dev libboost-json1.81-dev libboost-system1.81-dev
  libboost-thread1.81-dev libboost-filesystem1.81-dev libboost-url1.81-dev
  libssl-dev openssl ca-certificates
  libspdlog-dev libfmt-dev libcli11-dev libpugixml-dev libtomlplusplus-dev
  libbrotli-dev libfuse3-dev fuse3 libsqlite3-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  diffutils ccache
)
if [[ ${1:-} == --fuzz ]]; then
  packages+=(clang-19 libclang-rt-19-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
