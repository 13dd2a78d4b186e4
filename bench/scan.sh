#!/usr/bin/env bash
# Times vola scan beside the read limit and measures its false positives:
# random bytes, a raw Mode 1 disc image of random user data, zip and xz
# archives of the machine's libraries, and the machine's executables and
# shared libraries themselves (bench/scan_bench.cpp prints the table).
#   bench/scan.sh
# Environment: VOLA_BENCH_DIR (scratch, default /dev/shm or /tmp; about 3 GB).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVOLA_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j "${VOLA_BENCH_JOBS:-4}" --target vola >/dev/null
base=${VOLA_BENCH_DIR:-$( [[ -d /dev/shm && -w /dev/shm ]] && echo /dev/shm || echo /tmp )}
dir=$(mktemp -d "$base/vola-scan-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
c++ -O2 -std=c++20 -Iinclude bench/scan_bench.cpp -o "$dir/scan_bench" -Lbuild-bench -lvola -Wl,-rpath,"$PWD/build-bench"
bench=$dir/scan_bench
"$bench" --random "$dir/random.bin" 1024
"$bench" --raw "$dir/disc.bin" 700
# Real files that hold no TIM: the libraries and programs of this machine,
# as they are and compressed.
libs=(/usr/lib/x86_64-linux-gnu /usr/lib/gcc /usr/libexec)
# (head ends the pipes early on purpose.)
set +o pipefail
find /usr/bin /usr/sbin "${libs[@]}" -type f -size +4k 2>/dev/null | sort | head -n 20000 |
  xargs cat 2>/dev/null | head -c 700000000 >"$dir/executables.bin"
tar -cf - "${libs[@]}" 2>/dev/null | head -c 1500000000 | xz -T0 -1 >"$dir/libraries.tar.xz"
(cd /usr/lib && find x86_64-linux-gnu -type f -size +4k 2>/dev/null | head -n 8000 |
  zip -q -1 -@ "$dir/libraries.zip") || true
set -o pipefail
"$bench" "$dir/random.bin" "$dir/disc.bin" "$dir/executables.bin" "$dir/libraries.tar.xz" "$dir/libraries.zip"
