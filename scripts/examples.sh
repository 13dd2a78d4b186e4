#!/usr/bin/env bash
# Builds vola and runs the vola tool on the bundled example pictures: the BMP
# sprite to an 8-bit TIM and back to BMP and TIFF, the TIM pictures to BMP,
# TIFF and SGI, then `vola info` of every result.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target vola_tool >/dev/null

vola=build/tools/vola
out=build/examples-out
rm -rf "$out"
mkdir -p "$out"
run() {
  echo "+ $*"
  "$@"
}
run "$vola" convert examples/sprite8.bmp "$out/sprite8.tim" --bpp 8 --pos 640,0 --clut-pos 0,481
run "$vola" convert "$out/sprite8.tim" "$out/sprite8.bmp"
run "$vola" convert "$out/sprite8.tim" "$out/sprite8.tif"
run "$vola" convert examples/checker4.tim "$out/checker4.bmp"
run "$vola" convert examples/gradient16.tim "$out/gradient16.tif" --bits 16
run "$vola" convert examples/checker4.tim examples/gradient16.tim -o "$out/sgi" --to sgi
echo
run "$vola" info "$out"/*.tim "$out"/*.bmp "$out"/*.tif "$out"/sgi/*
