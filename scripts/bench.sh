#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them; writes one JSON file per
# program to build-bench/results/ and prints the table of results.
#   scripts/bench.sh                      every program
#   scripts/bench.sh tpx sgi              only bench_tpx and bench_sgi
#   VOLA_BENCH_FILTER='read/.*' scripts/bench.sh    only the matching cases
#   VOLA_BENCH_SIZE=1024 scripts/bench.sh           smaller pictures, for a quick look
#   VOLA_BENCH_REPETITIONS=5 VOLA_BENCH_MIN_TIME=0.5 scripts/bench.sh
# Benchmarks are never part of the test suite and never gate CI.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
# Google Benchmark, and stb_image for the BMP comparison; only what is missing.
missing=()
for p in libbenchmark-dev libstb-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVOLA_BUILD_BENCH=ON \
  -DVOLA_BUILD_TESTS=OFF -DVOLA_BUILD_TOOLS=ON >/dev/null
cmake --build "$build" -j "${VOLA_BENCH_JOBS:-4}" --target vola_bench vola_tool
# The tool, for the cases that time whole conversions.
export VOLA_BENCH_TOOL="${VOLA_BENCH_TOOL:-$PWD/$build/tools/vola}"

programs=("$@")
if [ ${#programs[@]} -eq 0 ]; then
  for exe in "$build"/bench/bench_*; do
    [ -x "$exe" ] && programs+=("${exe##*/bench_}")
  done
fi

results="$build/results"
mkdir -p "$results"
files=()
for p in "${programs[@]}"; do
  out="$results/$p.json"
  "$build/bench/bench_$p" \
    --benchmark_filter="${VOLA_BENCH_FILTER:-.}" \
    --benchmark_repetitions="${VOLA_BENCH_REPETITIONS:-3}" \
    --benchmark_report_aggregates_only=true \
    --benchmark_min_time="${VOLA_BENCH_MIN_TIME:-0.3}" \
    --benchmark_context=library_build_type=Release \
    --benchmark_out="$out" --benchmark_out_format=json
  files+=("$out")
done
echo
echo "nproc: $(nproc)"
python3 bench/table.py "${files[@]}"
