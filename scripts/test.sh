#!/usr/bin/env bash
# Builds vola and runs the whole test suite: set-up included, from a fresh clone.
#   scripts/test.sh            release build, all tests
#   VOLA_SANITIZE=address,undefined scripts/test.sh   the same under sanitizers
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
san="${VOLA_SANITIZE:-}"
build="build${san:+-${san//,/-}}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOLA_BUILD_TESTS=ON -DVOLA_SANITIZE="$san" >/dev/null
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure -j "$(nproc)"
