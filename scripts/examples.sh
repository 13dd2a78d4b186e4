#!/usr/bin/env bash
# Builds vola and runs the vola tool on the bundled example pictures.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOLA_BUILD_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target vola_tool
./build/tools/vola info examples/*
