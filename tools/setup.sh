#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need (with --fuzz also
# those of the fuzz build). Run as root. libnss-wrapper gives the account tests controlled
# passwd and group files.
set -euo pipefail
pkgs=(cmake ninja-build g++ pkg-config python3 python3-protobuf
      protobuf-compiler libprotobuf-dev
      libboost-thread-dev libboost-filesystem-dev libboost-program-options-dev
      libboost-date-time-dev libboost-chrono-dev libboost-system-dev libboost-dev
      libssl-dev libsqlite3-dev sqlite3 libgtest-dev libgmock-dev libbenchmark-dev
      libnss-wrapper ccache)
# The fuzz targets are built with clang and libFuzzer.
if [ "${1:-}" = "--fuzz" ]; then pkgs+=(clang libclang-rt-14-dev); fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
