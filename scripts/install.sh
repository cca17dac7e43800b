#!/usr/bin/env bash
# Builds the library alone (tests, benchmarks and demo off; optimised: the project's default build
# type, Release, unless BUILD_TYPE names another) and installs it into PREFIX. PREFIX is the
# configured install prefix too, so the layout follows it: into Qt's own prefix (e.g. /usr) the
# QML modules go to Qt's QML directory, elsewhere to PREFIX/lib/qml.
#   scripts/install.sh PREFIX [extra cmake args...]
# Environment: BUILD_DIR (default build-install, beside this script's tree), BUILD_TYPE; DESTDIR
# (a staging directory, as for `cmake --install`).
# Configures only when the build directory has not been configured yet, was configured for another
# prefix, or cmake arguments are given.
set -euo pipefail
if [ $# -lt 1 ] || [ "${1#-}" != "$1" ]; then
  echo "usage: scripts/install.sh PREFIX [extra cmake args...]" >&2
  exit 2
fi
prefix=$(realpath -m -- "$1")
shift
cd "$(dirname "$(readlink -f "$0")")/.."
build="${BUILD_DIR:-build-install}"
SETUP_NO_BUILD=1 scripts/setup.sh
configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
if [ ! -f "$build/build.ninja" ] || [ $# -gt 0 ] || [ -n "${BUILD_TYPE:-}" ] || [ "$configured" != "$prefix" ]; then
  args=(-G Ninja -DOVK_BUILD_TESTS=OFF -DOVK_BUILD_APPS=OFF -DCMAKE_INSTALL_PREFIX="$prefix")
  [ -n "${BUILD_TYPE:-}" ] && args+=(-DCMAKE_BUILD_TYPE="$BUILD_TYPE")
  command -v ccache >/dev/null && args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  echo "install: configuring $build" >&2
  cmake -S . -B "$build" "${args[@]}" "$@" >/dev/null
fi
echo "install: building $build" >&2
cmake --build "$build" -j"${JOBS:-$(nproc)}"
cmake --install "$build" --prefix "$prefix" >/dev/null
echo "install: installed into ${DESTDIR:-}$prefix" >&2
