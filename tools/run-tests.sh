#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test.
#   tools/run-tests.sh           normal build (build/) and its tests
#   tools/run-tests.sh --asan    the same under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   tools/run-tests.sh --all     both
#   tools/run-tests.sh --tsan    the same under ThreadSanitizer (build-tsan/)
#   tools/run-tests.sh --fuzz SECONDS
#                                builds the fuzz targets with clang and libFuzzer (build-fuzz/) and
#                                runs each for SECONDS; TW_FUZZ_SEED replays a run's seed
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

fuzz() {  # seconds
  local seconds=$1 dir=build-fuzz
  bash tools/setup.sh --fuzz
  mkdir -p "$dir/.cmake/api/v1/query" && touch "$dir/.cmake/api/v1/query/codemodel-v2"
  cmake -S . -B "$dir" -G Ninja -DTW_FUZZ=ON -DTW_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++
  cmake --build "$dir" -j "$jobs" --target tw_fuzzers
  local seed=${TW_FUZZ_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
  echo "fuzz seed: $seed (TW_FUZZ_SEED=$seed replays it)"
  local failed=0
  for target in "$dir"/fuzz/*_fuzz; do
    local name; name=$(basename "$target" _fuzz); name=${name#tw_}
    local work="$dir/fuzz-work/$name"
    mkdir -p "$work"
    echo "== $name: ${seconds}s"
    # New inputs go to the work folder; the seeds in the tree stay as they are.
    if ! (cd "$work" && "$OLDPWD/$target" -seed="$seed" -max_total_time="$seconds" -max_len=65536 \
            -print_final_stats=1 -timeout=10 -rss_limit_mb=4096 . "$OLDPWD/tests/fuzz/corpus/$name"); then
      echo "fuzz: $name failed (the crashing input is in $work)" >&2
      failed=1
    fi
  done
  return $failed
}

mode=${1:-normal}
case "$mode" in
  normal) run build -DTW_DEBUG_INFO=lines ;;
  --asan) run build-asan -DTW_SANITIZE=ON -DTW_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug -DTW_DEBUG_INFO=lines ;;
  --all)  run build -DTW_DEBUG_INFO=lines
          run build-asan -DTW_SANITIZE=ON -DTW_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug -DTW_DEBUG_INFO=lines ;;
  --tsan) run build-tsan -DTW_TSAN=ON -DTW_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug -DTW_DEBUG_INFO=lines ;;
  --fuzz) fuzz "${2:?usage: $0 --fuzz SECONDS}" ;;
  *) echo "usage: $0 [--asan|--tsan|--all|--fuzz SECONDS]" >&2; exit 2 ;;
esac
