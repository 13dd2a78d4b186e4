#!/usr/bin/env bash
# Builds the Debian package, then tests it as a user gets it:
#   scripts/package.sh           build build-deb/vola_<version>_<arch>.deb and test it
#   scripts/package.sh --build   only build it
# The test installs the package on this machine with apt-get (as root, or
# through sudo), runs `vola --version`, a conversion, `import vola` in
# Debian's python3 and a C program built through pkg-config, and removes (purges) the
# package again, whatever happened. A vola package installed before is left
# alone: the test stops unless VOLA_PACKAGE_REPLACE=1 (CI) says it may
# replace it, and then removes it too.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
source=$PWD
build=build-deb

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DVOLA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
rm -f "$build"/vola_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
version=$(sed -n 's/^project(vola VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=$(ls "$build"/vola_"$version"_*.deb)
echo "package: built $deb"

fail() { echo "package test: $*" >&2; exit 1; }

# What it holds and what it needs.
contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
for want in /usr/bin/vola /usr/include/vola.h /usr/include/vola_picture.h /usr/share/man/man1/vola.1 \
  /usr/lib/python3/dist-packages/vola/__init__.py /usr/lib/python3/dist-packages/vola/_build_config.py \
  /usr/lib/python3/dist-packages/vola/pillow.py /usr/share/bash-completion/completions/vola \
  /usr/share/zsh/vendor-completions/_vola; do
  grep -qx -- "$want" <<<"$contents" || fail "$deb lacks $want"
done
for pattern in '/usr/lib/[^/]*/libvola\.so' '/usr/lib/[^/]*/libvola\.so\.1' "/usr/lib/[^/]*/libvola\.so\.$version" \
  '/usr/lib/[^/]*/pkgconfig/vola\.pc' '/usr/lib/[^/]*/cmake/vola/volaConfig\.cmake'; do
  grep -qx -- "$pattern" <<<"$contents" || fail "$deb lacks $pattern"
done
depends=$(dpkg-deb -f "$deb" Depends)
for need in libtiff6 libspng0 libjpeg62-turbo python3-numpy; do
  grep -Eq "(^|, )$need( |,|$)" <<<"$depends" || fail "Depends does not name $need: $depends"
done
[ "$(dpkg-deb -f "$deb" Package)" = vola ] && [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] \
  || fail "the package is not vola $version"
echo "package: $(basename "$deb") holds every part; Depends: $depends"
[ "${1:-}" = --build ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || fail "installing the package needs root or sudo"
  sudo=sudo
fi
if dpkg-query -W -f='${Status}' vola 2>/dev/null | grep -q "install ok installed"; then
  [ "${VOLA_PACKAGE_REPLACE:-0}" = 1 ] \
    || fail "a vola package is installed already; remove it (apt-get remove vola) or set VOLA_PACKAGE_REPLACE=1"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vola-deb-XXXXXX")
installed=""
cleanup() {
  status=$?
  if [ -n "$installed" ]; then
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 purge -y -qq vola >/dev/null \
      || { echo "package test: could not remove the vola package" >&2; status=1; }
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

installed=1
$sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends \
  "$PWD/$deb" >/dev/null

# Everything from the system's own places, from a directory without the sources.
cd "$work"
hash -r
[ "$(command -v vola)" = /usr/bin/vola ] || fail "vola on the PATH is $(command -v vola), not /usr/bin/vola"
[ "$(vola --version)" = "vola $version" ] || fail "vola --version says $(vola --version)"
vola convert "$source/examples/sprite8.bmp" sprite8.tim --bpp 4
vola convert sprite8.tim sprite8.png
vola info sprite8.tim
man -w vola >/dev/null 2>&1 || [ -f /usr/share/man/man1/vola.1 ] || fail "no manual page"
# Debian's own interpreter, whichever python3 comes first on the PATH.
/usr/bin/python3 - "$version" "$source/examples/sprite8.bmp" <<'EOF'
import os, sys
import vola
version, bmp = sys.argv[1:]
assert vola.__file__.startswith("/usr/lib/python3/dist-packages/vola/"), vola.__file__
assert vola.__version__ == version, vola.__version__
assert os.path.realpath(vola.library_path()).startswith("/usr/lib/"), vola.library_path()
pic = vola.open("sprite8.tim")
assert (pic.rgba == vola.open("sprite8.png").rgba).all()
assert pic.bits_per_pixel == 4 and pic.palette_rows == 1
print(f"package: python3 imports vola {vola.__version__} from {os.path.dirname(vola.__file__)}")
EOF
# A C program against the installed headers, pkg-config file and library.
cc -std=c99 -Wall -Werror -o load_any_to_tim "$source/examples/load_any_to_tim.c" $(pkg-config --cflags --libs vola)
./load_any_to_tim "$source/examples/checker4.tim" any.tim
vola info any.tim >/dev/null
# The completions are where the shells look.
bash --norc --noprofile -c 'source /usr/share/bash-completion/bash_completion
  __load_completion vola && complete -p vola' | grep -qx 'complete -F _vola vola' \
  || fail "bash-completion does not load the vola completion"
if command -v zsh >/dev/null 2>&1; then
  [ "$(HOME=$work zsh -f -c 'autoload -U compinit; compinit -u -D; print -r -- ${_comps[vola]}')" = _vola ] \
    || fail "zsh's compinit does not find the vola completion"
fi

$sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 purge -y -qq vola >/dev/null
installed=""
hash -r
! command -v vola >/dev/null 2>&1 || fail "vola is still on the PATH after the removal"
[ ! -e /usr/lib/python3/dist-packages/vola ] || fail "the removal left /usr/lib/python3/dist-packages/vola"
echo "package: $(basename "$deb") installs, runs the tool, imports in python3, builds a C program, and removes cleanly"
