#!/usr/bin/env bash
# Sets up the machine, builds, and runs the daemon's road end to end against
# stand-in peers (tools/demo-road.sh): scan a sample tree with tw-cli, list
# the threats, quarantine one, list the quarantine, restore the file, stop the
# daemon. `--cloud` adds the stand-in nimbusd. Exits 0 when every step did
# what it should, otherwise non-zero naming the step.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build -G Ninja
cmake --build build -j "$(nproc)" --target vorlo-tarnwick tw-demo-hubd tw-standin-se tw-standin-nimbusd tw-cli
exec bash tools/demo-road.sh "$@" build
