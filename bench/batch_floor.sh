#!/usr/bin/env bash
# The file system's floor under a batch, way by way (bench/batch_floor.cpp):
# files per second for 1,000 files of 576 bytes made or read in one
# directory by N = 1, 2, 4, 8 and nproc threads, the fastest of
# VOLA_BENCH_RUNS (7) runs each. Not a test: nothing here fails on a time.
#   bench/batch_floor.sh [WAY...]   default: every way
# Environment: VOLA_BENCH_DIR (scratch, default /dev/shm or /tmp),
# VOLA_BENCH_FILES (default 1000), VOLA_BENCH_BYTES (default 576).
set -euo pipefail
cd "$(dirname "$0")/.."
files=${VOLA_BENCH_FILES:-1000}
bytes=${VOLA_BENCH_BYTES:-576}
runs=${VOLA_BENCH_RUNS:-7}
base=${VOLA_BENCH_DIR:-$( [[ -d /dev/shm && -w /dev/shm ]] && echo /dev/shm || echo /tmp )}
scratch=$(mktemp -d "$base/vola-floor-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
c++ -O2 -std=c++17 -pthread bench/batch_floor.cpp -o "$scratch/batch_floor"
ways=("$@")
((${#ways[@]})) || ways=(temp temp-nostat tmpfile tmpfile-nostat procfd-nostat excl excl-nostat read mmap)
cpus=$(nproc)
counts=()
for ((n = 1; n < cpus; n *= 2)); do counts+=("$n"); done
counts+=("$cpus")
echo "$files files of $bytes bytes in one directory of $(df -T "$base" | awk 'NR == 2 { print $2 }'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-16s' way
for n in "${counts[@]}"; do printf ' %9s' "N=$n"; done
echo
for way in "${ways[@]}"; do
  printf '%-16s' "$way"
  for n in "${counts[@]}"; do
    best=""
    for ((r = 0; r < runs; ++r)); do
      rm -rf "$scratch/d"
      t=$("$scratch/batch_floor" "$n" "$scratch/d" "$files" "$bytes" "$way")
      if [[ -z $best ]] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
    done
    printf ' %9.0f' "$(awk -v f="$files" -v t="$best" 'BEGIN { print f / t }')"
  done
  echo
done
