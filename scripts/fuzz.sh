#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a bounded time.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
# Working corpora live in build-fuzz/corpus/<target>, seeded from fuzz/corpus.
# Crashes are written to build-fuzz/crashes/<target>/; the script exits non-zero
# if any target found one.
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
  targets=(info read_tim read_bmp read_tpx read_rgb read_tif read_lbm)
fi
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

declare -A seeds=([info]="" [read_tim]=tim [read_bmp]=bmp [read_tpx]=tpx [read_rgb]=sgi [read_tif]=tiff [read_lbm]=ilbm)
failed=0
for t in "${targets[@]}"; do
  work="build-fuzz/corpus/$t"
  crashes="build-fuzz/crashes/$t"
  mkdir -p "$work" "$crashes"
  seed_dir="fuzz/corpus/${seeds[$t]}"
  extra=()
  [ -d "fuzz/regressions/$t" ] && extra+=("fuzz/regressions/$t")
  echo "== fuzz_$t for ${seconds}s"
  if ! ./build-fuzz/fuzz/fuzz_$t "$work" "$seed_dir" "${extra[@]}" \
      -max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 -max_len=65536 \
      -artifact_prefix="$crashes/" -print_final_stats=1 2>"build-fuzz/$t.log"; then
    echo "fuzz_$t FAILED; see build-fuzz/$t.log and $crashes/"
    tail -40 "build-fuzz/$t.log"
    failed=1
  fi
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "build-fuzz/$t.log" || true
done
exit $failed
