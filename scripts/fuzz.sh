#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a bounded
# time, several at once.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
# VOLA_FUZZ_JOBS sets how many targets run at once (default: one per core).
# Working corpora live in build-fuzz/corpus/<target>, seeded from
# fuzz/corpus/<format> (each seed with every selector byte below 32, or
# below the few values the target reads, appended) and
# fuzz/regressions/<target>. Crashes go to build-fuzz/crashes/<target>/;
# the script exits non-zero if any target found one.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ not found; skipping the fuzz targets (apt-get install clang libclang-rt-14-dev)"
  exit 0
fi
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVOLA_BUILD_FUZZERS=ON -DVOLA_BUILD_TESTS=OFF -DVOLA_BUILD_TOOLS=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(info read_tim update_tim read_bmp read_tpx read_rgb read_tif read_lbm load_picture scan replace)
fi
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

# A target's seed formats; "" takes every format's seeds as they are, "*"
# takes them all with the selector bytes appended.
declare -A seeds=([info]="" [read_tim]=tim [update_tim]=tim [read_bmp]=bmp [read_tpx]=tpx
                  [read_rgb]=sgi [read_tif]=tiff [read_lbm]=ilbm
                  [load_picture]="*" [scan]=scan [replace]=scan)
# Selector values worth a copy of each seed: load_picture reads bits 0-2 only.
declare -A selector_count=([load_picture]=8)
# The input files live in memory when the machine offers it.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

# One byte per selector value, to append to the seeds.
selectors=build-fuzz/selectors
mkdir -p "$selectors"
for s in $(seq 0 31); do printf "\\x$(printf %02x "$s")" >"$selectors/$s"; done

# Runs one target; its log is build-fuzz/<target>.log, its status build-fuzz/<target>.status.
run_target() {
  local t=$1 work="build-fuzz/corpus/$1" crashes="build-fuzz/crashes/$1" log="build-fuzz/$1.log"
  mkdir -p "$work" "$crashes"
  local dirs=("$work")
  if [ -n "${seeds[$t]}" ]; then
    local formats="${seeds[$t]}" last=$(( ${selector_count[$t]:-32} - 1 ))
    [ "$formats" = "*" ] && formats=$(cd fuzz/corpus && echo */ | tr -d /)
    for d in $formats; do
      for f in fuzz/corpus/"$d"/*; do
        [ -f "$f" ] || continue
        for s in $(seq 0 "$last"); do cat "$f" "$selectors/$s" >"$work/seed-$(basename "$f")-$s"; done
      done
    done
  else
    dirs+=(fuzz/corpus)
  fi
  [ -d "fuzz/regressions/$t" ] && dirs+=("fuzz/regressions/$t")
  local status=0
  # -close_fd_mask=3 keeps the library's diagnostics out of the log; the
  # sanitizers and libFuzzer still report through their own stream.
  ./build-fuzz/fuzz/fuzz_"$t" "${dirs[@]}" -max_total_time="$seconds" -timeout=1 \
    -rss_limit_mb=2048 -max_len=16384 -close_fd_mask=3 -artifact_prefix="$crashes/" \
    -print_final_stats=1 >"$log" 2>&1 || status=$?
  echo "$status" >"build-fuzz/$t.status"
}

jobs_max="${VOLA_FUZZ_JOBS:-$(nproc)}"
echo "fuzz: ${#targets[@]} targets for ${seconds}s each, $jobs_max at a time"
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do wait -n || true; done
  run_target "$t" &
done
wait

failed=0
for t in "${targets[@]}"; do
  log="build-fuzz/$t.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log")
  if [ "$(cat "build-fuzz/$t.status")" != 0 ]; then
    echo "fuzz_$t FAILED; see $log and build-fuzz/crashes/$t/"
    tail -40 "$log"
    failed=1
  else
    echo "fuzz_$t: ${runs:-?} runs, ${rate:-?}/s, peak RSS ${rss:-?} MB"
  fi
done
exit $failed
