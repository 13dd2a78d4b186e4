#!/usr/bin/env bash
# The pip route as a user takes it, without a package index: python3 -m
# build makes the sdist and the wheel, each of `pip install WHEEL` and `pip
# install ./python` goes into a fresh virtual environment (which takes NumPy
# and Pillow from the system's site-packages), and the installed package,
# run from elsewhere, finds libvola through LD_LIBRARY_PATH as a library
# installed under a custom prefix would be found, and converts a picture.
#   pip_test.sh BUILD_DIR SOURCE_DIR PYTHON
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
python=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/vola-pip-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "pip test: $*" >&2; exit 1; }
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1
unset PYTHONPATH VOLA_LIBRARY

# The user's checkout: the project's CMakeLists.txt (the version) and python/.
# A copy, since setuptools writes build/ and vola.egg-info/ beside the sources.
mkdir -p "$work/src/python"
cp "$source/CMakeLists.txt" "$work/src/"
cp -r "$source/python/pyproject.toml" "$source/python/setup.py" "$source/python/vola" "$work/src/python/"
version=$(sed -n 's/^project(vola VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"

"$python" -m build --no-isolation --outdir "$work/dist" "$work/src/python" >"$work/build.log" 2>&1 \
  || { cat "$work/build.log" >&2; fail "python3 -m build failed"; }
wheel="$work/dist/vola-$version-py3-none-any.whl"
[ -f "$wheel" ] || fail "no $(basename "$wheel"): $(ls "$work/dist")"
[ -f "$work/dist/vola-$version.tar.gz" ] || fail "no sdist vola-$version.tar.gz"
"$python" - "$wheel" <<'EOF' || fail "the wheel holds other files"
import sys, zipfile
names = set(zipfile.ZipFile(sys.argv[1]).namelist())
package = {n for n in names if not n.startswith("vola-")}
want = {"vola/__init__.py", "vola/_lib.py", "vola/_scan.py", "vola/pillow.py", "vola/_build_config.py"}
assert package == want, sorted(package)
EOF

# Run from a directory without the sources, so only the installed copy is seen.
check() {
  local venv=$1
  (cd "$work" && LD_LIBRARY_PATH="$build${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
    "$venv/bin/python" - "$venv" "$version" "$build" "$source/examples/checker4.tim" "$work/out" <<'EOF')
import os, sys
venv, version, build, tim, out = sys.argv[1:]
import vola, vola.pillow
from PIL import Image
assert os.path.realpath(vola.__file__).startswith(os.path.realpath(venv)), vola.__file__
assert vola.__version__ == version, (vola.__version__, version)
assert os.path.samefile(os.path.join(build, "libvola.so.1"), vola.library_path()), vola.library_path()
pic = vola.open(tim)
os.makedirs(out, exist_ok=True)
vola.save(pic, os.path.join(out, "checker4.png"))
back = vola.open(os.path.join(out, "checker4.png"))
assert (back.rgba == pic.rgba).all()
with Image.open(tim) as img:
    img.save(os.path.join(out, "checker4.lbm"))
assert (vola.open(os.path.join(out, "checker4.lbm")).rgba == pic.rgba).all()
print(f"pip test: vola {vola.__version__} from {os.path.dirname(vola.__file__)} converted {tim}")
EOF
}

"$python" -m venv --system-site-packages "$work/wheel-venv"
"$work/wheel-venv/bin/pip" install -q "$wheel"
check "$work/wheel-venv"

"$python" -m venv --system-site-packages "$work/tree-venv"
(cd "$work/src" && "$work/tree-venv/bin/pip" install -q --no-build-isolation ./python)
check "$work/tree-venv"
"$work/tree-venv/bin/pip" uninstall -q -y vola
[ -z "$(find "$work/tree-venv" -path '*/vola/__init__.py')" ] || fail "pip uninstall left the package"
echo "pip test: the wheel and ./python install into virtual environments and convert pictures"
