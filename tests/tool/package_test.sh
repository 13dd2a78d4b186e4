#!/usr/bin/env bash
# Installs a vola build into a scratch prefix, checks what is installed, and
# builds examples/bmp_to_tim.c and examples/load_any_to_tim.c against the
# installed package twice, through CMake's find_package(vola) and through
# pkg-config's vola.pc, and runs them.
#   package_test.sh BUILD_DIR SOURCE_DIR [SANITIZERS]
set -euo pipefail
build=$1
source=$2
sanitize=${3:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/vola-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "package test: $*" >&2; exit 1; }
[ -f "$prefix/include/vola.h" ] || fail "no include/vola.h"
[ -x "$prefix/bin/vola" ] || fail "no bin/vola"
[ -f "$prefix/share/man/man1/vola.1" ] || fail "no man page"
lib=$(find "$prefix" -name 'libvola.so.1.*' -print -quit)
[ -n "$lib" ] || fail "no versioned libvola.so"
libdir=$(dirname "$lib")
[ -L "$libdir/libvola.so" ] && [ -L "$libdir/libvola.so.1" ] || fail "no libvola.so links"
[ -f "$libdir/cmake/vola/volaConfig.cmake" ] && [ -f "$libdir/cmake/vola/volaConfigVersion.cmake" ] \
  || fail "no CMake package with a version file"
[ -f "$libdir/pkgconfig/vola.pc" ] || fail "no pkgconfig/vola.pc"

# Sanitized libraries need sanitized programs.
flags=""
[ -n "$sanitize" ] && flags="-fsanitize=$sanitize"

# The installed tool finds its own library, and makes the BMP to convert.
"$prefix/bin/vola" --version
"$prefix/bin/vola" convert "$source/examples/checker4.tim" "$work/in.bmp" --bpp 8
# WriteTIM stores black as 0x0000, which the tool asks for with --black.
"$prefix/bin/vola" convert "$work/in.bmp" "$work/want.tim" --bpp 8 --pos 0,0 --clut-pos 0,480 --black transparent

# CMake: find_package(vola) gives vola::vola.
cmake -S "$source/examples" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/cmake" >/dev/null
[ -x "$work/cmake/load_any_to_tim" ] || fail "the CMake build made no load_any_to_tim"
"$work/cmake/bmp_to_tim" "$work/in.bmp" "$work/cmake.tim"
cmp "$work/cmake.tim" "$work/want.tim" || fail "the CMake-built example wrote a different TIM"

# pkg-config: vola.pc, found through PKG_CONFIG_PATH; the installed tree moved
# from its configured prefix, so the file must locate itself.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pkg-config --exists --print-errors "vola >= 1.0" || fail "pkg-config does not find vola"
pc_libdir=$(pkg-config --variable=libdir vola)
# shellcheck disable=SC2046
cc $flags -o "$work/bmp_to_tim" "$source/examples/bmp_to_tim.c" \
  $(pkg-config --cflags --libs vola) -Wl,-rpath,"$pc_libdir"
"$work/bmp_to_tim" "$work/in.bmp" "$work/pkgconfig.tim"
cmp "$work/pkgconfig.tim" "$work/want.tim" || fail "the pkg-config-built example wrote a different TIM"

cc $flags -Wall -Wextra -pedantic -Werror -std=c99 -o "$work/load_any_to_tim" \
  "$source/examples/load_any_to_tim.c" $(pkg-config --cflags --libs vola) -Wl,-rpath,"$pc_libdir"
[ -f "$prefix/include/vola_picture.h" ] || fail "no include/vola_picture.h"

# load_any_to_tim, both builds: a TIM of the same pixels, as its SGI copy shows.
"$prefix/bin/vola" convert "$source/examples/checker4.tim" "$work/want.rgb" --channels 3
for built in "$work/cmake/load_any_to_tim" "$work/load_any_to_tim"; do
  rm -f "$work/any.tim" "$work/any.rgb"
  "$built" "$source/examples/checker4.tim" "$work/any.tim"
  "$prefix/bin/vola" convert "$work/any.tim" "$work/any.rgb" --channels 3
  cmp "$work/any.rgb" "$work/want.rgb" || fail "$built wrote a TIM of other pixels"
done
! "$work/load_any_to_tim" "$work/missing.png" "$work/none.tim" 2>/dev/null || fail "load_any_to_tim read a missing file"
# Without its two arguments it says how to run it and exits 2.
set +e
"$work/load_any_to_tim" "$source/examples/checker4.tim" 2>"$work/usage.txt"
usage_status=$?
set -e
[ "$usage_status" = 2 ] && grep -q "usage: .* IN OUT.tim" "$work/usage.txt" || fail "load_any_to_tim did not check its arguments"
# It makes a 4-bit TIM from a picture of more colours too.
"$work/load_any_to_tim" "$source/examples/sprite8.bmp" "$work/four.tim" 2>/dev/null
"$prefix/bin/vola" info --json "$work/four.tim" | grep -q '"depth":4' || fail "load_any_to_tim did not make a 4-bit TIM"

"$prefix/bin/vola" info "$work/pkgconfig.tim"
echo "package test: installed package builds and runs the examples both ways"
