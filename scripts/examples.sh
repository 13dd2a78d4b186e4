#!/usr/bin/env bash
# Builds vola and runs the vola tool on the bundled example pictures: the BMP
# sprite to an 8-bit TIM and back to BMP and TIFF, the TIM pictures to BMP,
# TIFF and SGI, then `vola info` of every result; then the authoring example:
# a PNG sprite sheet with alpha and a PNG of tiles become 4-bit TIM files
# that share one CLUT, placed in the frame buffer and checked by `vola vram`,
# which draws examples-out/vram.png (docs/vram.png is that drawing).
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

echo
# The sprite sheet (four frames, alpha 0 around the ball, 128 for its shadow)
# and the tiles, drawn by a small program on the library.
run cc -std=c99 -Iinclude -o "$out/make_sheet" examples/make_sheet.c -Lbuild -lvola -Wl,-rpath,"$PWD/build"
run "$out/make_sheet" "$out/sheet.png" "$out/tiles.png" "$out/gem.png"
# All three to 4-bit TIM files with one CLUT made from them all; alpha 0 and
# the gem's magenta key become one CLUT entry of 0x0000 (not drawn), alpha
# 128 the STP bit, the black outline 0x8000 (drawn). --layout places the
# blocks and the one CLUT in the right half of the frame buffer's top, each
# block inside one texture page.
run "$vola" convert "$out/sheet.png" "$out/tiles.png" "$out/gem.png" -o "$out/tim" --to tim --bpp 4 \
  --shared-palette --transparent ff00ff --layout 640,0,384,256 -q
# The layout checked (overlaps, frame-buffer edges, CLUT alignment), the
# tpage and clut words printed, and the frame buffer drawn.
run "$vola" vram "$out/tim/sheet.tim" "$out/tim/tiles.tim" "$out/tim/gem.tim" --png "$out/vram.png" --scale 1
run "$vola" dump "$out/tim/gem.tim"
run "$vola" info "$out/tim/sheet.tim"

echo
# TIMs inside a disc image: mastered, scanned, taken out, one edited and put
# back, scanned again (genisoimage and ImageMagick come with VOLA_WITH_EXTRAS=1).
if command -v genisoimage >/dev/null 2>&1 && command -v convert >/dev/null 2>&1; then
  disc="$out/disc"
  mkdir -p "$disc/root/TEX"
  cp examples/checker4.tim examples/gradient16.tim "$disc/root/TEX/"
  run genisoimage -quiet -o "$disc/game.iso" "$disc/root"
  run "$vola" scan "$disc/game.iso"
  run "$vola" extract "$disc/game.iso" -o "$disc/tex"
  run convert "$disc/tex/TEX_CHECKER4.TIM+0.png" -fill '#ff0000' -draw 'point 3,3' "$disc/tex/edited.png"
  at=$("$vola" scan --json "$disc/game.iso" | python3 -c 'import json,sys; print(json.load(sys.stdin)["hits"][0]["offset"])')
  run "$vola" replace "$disc/game.iso" --at "$at" "$disc/tex/edited.png" -o "$disc/game2.iso" --new-clut
  run "$vola" scan "$disc/game2.iso"
else
  echo "(the disc-image example needs genisoimage and ImageMagick's convert; skipped)"
fi
