#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test.
#   tools/run-tests.sh           normal build (build/) and its tests
#   tools/run-tests.sh --asan    the same under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   tools/run-tests.sh --all     both
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
jobs=$(nproc)

run() {  # dir, extra cmake args...
  local dir=$1; shift
  # The layering check reads the targets through CMake's file API.
  mkdir -p "$dir/.cmake/api/v1/query" && touch "$dir/.cmake/api/v1/query/codemodel-v2"
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300)
}

mode=${1:-normal}
case "$mode" in
  normal) run build ;;
  --asan) run build-asan -DTW_SANITIZE=ON -DTW_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug ;;
  --all)  run build; run build-asan -DTW_SANITIZE=ON -DTW_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug ;;
  *) echo "usage: $0 [--asan|--all]" >&2; exit 2 ;;
esac
