#!/usr/bin/env bash
# vola in the browser: the WebAssembly build, the JavaScript package and the page.
#   scripts/web.sh build    the module (emscripten), the package and its tarball, and the page, into build-web/
#   scripts/web.sh serve    serves build-web/page on http://127.0.0.1:8030/ (VOLA_WEB_PORT for another port)
#   scripts/web.sh test     builds, then the package tests (node --test) against the native tool, the
#                           tarball installed into a fresh folder, and the page in headless chromium;
#                           screenshots go to build-web/screenshots/
#   scripts/web.sh bench    times the module against the native library on the same conversions
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-web
# Debian's emscripten runs its optimizer on Debian's node-acorn.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))

deps() {
  VOLA_WITH_WEB=1 scripts/deps.sh
}

# The module and the JavaScript package, staged in build-web/package and packed beside it.
build_package() {
  mkdir -p "$out"
  emcmake cmake -S web -B "$out/wasm" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$out/wasm" -j "$jobs"
  rm -rf "$out/package"
  mkdir -p "$out/package"
  cp web/package/index.js web/package/index.d.ts web/package/README.md web/package/package.json \
    "$out/wasm/vola_wasm.mjs" "$out/wasm/vola_wasm.wasm" "$out/package/"
  rm -f "$out"/vola-*.tgz
  (cd "$out/package" && npm pack --silent --pack-destination "$out" >/dev/null)
  ls "$out"/vola-*.tgz
}

# The page: static files with the package's module beside them.
build_page() {
  rm -rf "$out/page"
  mkdir -p "$out/page/vola"
  cp web/page/* "$out/page/"
  cp "$out/package/index.js" "$out/package/vola_wasm.mjs" "$out/package/vola_wasm.wasm" "$out/page/vola/"
  echo "$out/page/index.html"
}

# The native tool and library that the tests and the benchmark compare with.
build_native() {
  cmake -S . -B "$out/native" -DCMAKE_BUILD_TYPE=Release -DVOLA_BUILD_TESTS=OFF -DVOLA_BUILD_TOOLS=ON >/dev/null
  cmake --build "$out/native" -j "$jobs" --target vola vola_tool
}

# The test harness's own modules (playwright-core), as package-lock.json pins them.
node_modules() {
  if [ ! -d web/node_modules/playwright-core ] || [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
    (cd web && npm ci --no-audit --no-fund --silent)
  fi
}

case "${1:-build}" in
  build)
    deps
    build_package
    build_page
    ;;
  serve)
    [ -f "$out/page/index.html" ] || { echo "scripts/web.sh: build the page first: scripts/web.sh build" >&2; exit 1; }
    port="${VOLA_WEB_PORT:-8030}"
    echo "vola page: http://127.0.0.1:$port/"
    exec python3 -m http.server "$port" --bind 127.0.0.1 --directory "$out/page"
    ;;
  test)
    deps
    build_package
    build_page
    build_native
    node_modules
    export VOLA_TOOL="$out/native/tools/vola"
    export VOLA_WEB_OUT="$out"
    mkdir -p "$out/screenshots"
    node --test web/tests/
    ;;
  bench)
    deps
    build_package
    build_native
    cc -O2 -std=c99 -Iinclude -o "$out/native_bench" web/bench/native_bench.c \
      -L"$out/native" -lvola -Wl,-rpath,"$out/native"
    VOLA_NATIVE_BENCH="$out/native_bench" node web/bench/bench.mjs "$out/package/index.js"
    ;;
  *)
    echo "usage: scripts/web.sh build|serve|test|bench" >&2
    exit 2
    ;;
esac
