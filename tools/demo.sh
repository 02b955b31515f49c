#!/usr/bin/env bash
# Sets up the machine, builds, and runs the daemon under the stand-in hubd in the
# foreground: it orders its configuration, creates the client and vmon sockets,
# opens its databases and reports statistics every second. Ctrl-C stops it
# (SIGTERM, exit status 107). Extra arguments go to the runner, e.g. --seconds 5.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build -G Ninja
cmake --build build -j "$(nproc)" --target vorlo-tarnwick tw-demo-hubd
exec build/tw-demo-hubd --daemon build/vorlo-tarnwick "$@"
