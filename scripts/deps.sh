#!/usr/bin/env bash
# Installs what building and testing vola needs on a Debian machine, skipping
# what is already there. Needs root or sudo for apt-get.
set -euo pipefail

packages=(build-essential cmake pkg-config libtiff-dev libspng-dev libjpeg62-turbo-dev libgtest-dev googletest binutils)
# The interoperability tests' peers, so that the test command runs every
# test CI runs: ImageMagick, netpbm, libtiff's and libjpeg-turbo's tools, Pillow;
# for the disc-image tests an ISO 9660 mastering program, bchunk (BIN to ISO)
# and libcdio's iso-read.
packages+=(imagemagick netpbm libtiff-tools libjpeg-turbo-progs python3-pil genisoimage bchunk libcdio-utils)
if [ "${VOLA_WITH_EXTRAS:-0}" = 1 ]; then
  # clang for fuzzing, Google Benchmark.
  packages+=(clang libclang-rt-14-dev libbenchmark-dev)
fi

if [ "${VOLA_WITH_WEB:-0}" = 1 ]; then
  # scripts/web.sh: emscripten (its optimizer runs on node-acorn), Node and
  # npm for the package and its tests, chromium for the page's tests (whose
  # JPEG and TIFF files ImageMagick, installed above, makes).
  packages+=(emscripten node-acorn nodejs chromium)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi

# The Python package (python/) and its tests, the pip route's build and
# virtual environments among them.
packages+=(python3-numpy python3-pil python3-pytest python3-setuptools python3-wheel python3-build python3-venv)
# Shell completion and its tests; the Debian package (CPack's dependency
# scan runs file, readelf and dpkg-shlibdeps).
packages+=(bash bash-completion zsh dpkg-dev file)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "vola needs these Debian packages; install them as root:" >&2
    echo "  apt-get install ${missing[*]}" >&2
    exit 1
  fi
  sudo="sudo"
fi
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
