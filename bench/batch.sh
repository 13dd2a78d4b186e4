#!/usr/bin/env bash
# Times vola convert's batch runs: 1,000 small PNG sprites to TIM with -j N for
# N = 1, 2, 4, ... up to the processors there are (and nproc itself), and
# prints the throughput of each beside 0.8 x N x the one-job throughput, and
# beside the file system's own floor: the same number of targets made by N
# threads with no picture work (bench/batch_floor.cpp, built here when a C++
# compiler is there), the way the tool makes new targets (an unnamed file,
# written, given its mode and linked in, with no look-up of the name first)
# and the way it replaces old ones (a temporary file beside the target,
# written, given its mode and renamed onto it, after a look-up of the
# target). Not a test: nothing here fails on a time.
#   bench/batch.sh [VOLA]          VOLA: the tool, default build-bench/tools/vola
# The time of a run is taken by the shell around the tool's process (its
# start, its exit and the shell's fork included, the expansion of the
# sprites' names not).
# Environment: VOLA_BENCH_DIR (scratch, default /dev/shm or /tmp),
# VOLA_BENCH_FILES (default 1000), VOLA_BENCH_SIZE (sprite side, default 32),
# VOLA_BENCH_RUNS (runs of each N, the fastest is kept; default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
vola=${1:-}
if [[ -z $vola ]]; then
  cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build-bench -j 4 --target vola_tool >/dev/null
  vola=build-bench/tools/vola
fi
files=${VOLA_BENCH_FILES:-1000}
side=${VOLA_BENCH_SIZE:-32}
runs=${VOLA_BENCH_RUNS:-5}
base=${VOLA_BENCH_DIR:-$( [[ -d /dev/shm && -w /dev/shm ]] && echo /dev/shm || echo /tmp )}
scratch=$(mktemp -d "$base/vola-batch-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The sprites: 8-bit BMPs of 16 colours, each with its own palette and
# pattern, written here, then made PNG files by the tool itself.
mkdir "$scratch/bmp"
python3 - "$scratch/bmp" "$files" "$side" <<'PY'
import struct, sys
out, n, side = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for k in range(n):
    pal = b"".join(bytes(((c * 37 + k * 11) % 256, (c * 91 + k * 5) % 256, (c * 53 + k) % 256, 0))
                   for c in range(16))
    rows = b"".join(bytes(((x * (k % 7 + 1) + y * (k % 5 + 2) + (x ^ y)) // 3) % 16 for x in range(side))
                    for y in range(side))
    offset = 14 + 40 + len(pal)
    head = b"BM" + struct.pack("<IHHI", offset + len(rows), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, side, side, 1, 8, 0, len(rows), 2835, 2835, 16, 16)
    with open(f"{out}/sprite{k:04d}.bmp", "wb") as f:
        f.write(head + info + pal + rows)
PY
"$vola" convert "$scratch"/bmp/*.bmp -o "$scratch/png" --to png 2>/dev/null
rm -rf "$scratch/bmp"

# The floor program, if it can be built.
floor=""
if command -v c++ >/dev/null && c++ -O2 -std=c++17 -pthread bench/batch_floor.cpp -o "$scratch/batch_floor" 2>/dev/null; then
  floor=$scratch/batch_floor
fi
# The fastest of runs runs, in seconds, of the floor with n threads made the
# given way.
floor_time() {
  local n=$1 way=$2 best="" t
  for ((r = 0; r < runs; ++r)); do
    rm -rf "$scratch/floor"
    t=$("$floor" "$n" "$scratch/floor" "$files" 576 "$way")
    if [[ -z $best ]] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
  done
  echo "$best"
}

cpus=$(nproc)
counts=()
for ((n = 1; n < cpus; n *= 2)); do counts+=("$n"); done
counts+=("$cpus")

# Sets stamp to the clock in microseconds: bash's own clock where it has one,
# so that no process is started to read it (starting date takes about a
# millisecond each time, which would be counted against the tool).
stamp() {
  if [[ -n ${EPOCHREALTIME:-} ]]; then
    stamp=${EPOCHREALTIME/[.,]/}
  else
    stamp=$(($(date +%s%N) / 1000))
  fi
}

# The inputs, listed once rather than by each run's command line.
sprites=("$scratch"/png/*.png)

# The fastest of runs runs, in seconds, of -j n into a fresh directory.
best_time() {
  local n=$1 best="" start end t
  for ((r = 0; r < runs; ++r)); do
    rm -rf "$scratch/tim"
    stamp
    start=$stamp
    "$vola" convert "${sprites[@]}" -o "$scratch/tim" --to tim -j "$n" 2>/dev/null
    stamp
    t=$((stamp - start))
    if [[ -z $best ]] || ((t < best)); then best=$t; fi
  done
  awk -v us="$best" 'BEGIN { printf "%.4f", us / 1e6 }'
}

echo "$files PNG sprites of ${side} x ${side} pixels to TIM, $cpus processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%6s %10s %12s %10s %14s %6s %14s %14s\n' jobs seconds files/s speedup "0.8 x N x one" met "floor new" "floor replace"
one=""
for n in "${counts[@]}"; do
  t=$(best_time "$n")
  rate=$(awk -v f="$files" -v t="$t" 'BEGIN { printf "%.0f", f / t }')
  [[ -n $one ]] || one=$rate
  fl=- fr=-
  if [[ -n $floor ]]; then
    fl=$(awk -v f="$files" -v t="$(floor_time "$n" tmpfile-nostat)" 'BEGIN { printf "%.0f", f / t }')
    fr=$(awk -v f="$files" -v t="$(floor_time "$n" temp)" 'BEGIN { printf "%.0f", f / t }')
  fi
  awk -v n="$n" -v t="$t" -v r="$rate" -v one="$one" -v fl="$fl" -v fr="$fr" 'BEGIN {
    want = 0.8 * n * one
    printf "%6d %10.3f %12d %10.2f %14.0f %6s %14s %14s\n", n, t, r, r / one, want, (n == 1 || r >= want) ? "yes" : "NO", fl, fr }'
done
rm -rf "$scratch/tim" "$scratch/floor"
