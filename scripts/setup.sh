#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, tests, demo and benchmarks need (only the missing
# ones), then configures and builds. Usage: scripts/setup.sh [build-dir] [extra cmake args...]
# Environment: BUILD_TYPE (default RelWithDebInfo), JOBS (parallel build jobs, default nproc),
# SETUP_NO_BUILD=1 (packages only).
set -euo pipefail
cd "$(dirname "$0")/.."

PKGS=(
  build-essential cmake ninja-build pkg-config ccache
  qtbase5-dev qtbase5-private-dev qtdeclarative5-dev qtdeclarative5-private-dev
  qml-module-qtquick2 qml-module-qtquick-window2 qmlscene
  libgl1-mesa-dri libegl1 libegl-mesa0 libgles2 libegl-dev libgl-dev libgles-dev
  xvfb xauth fonts-dejavu-core
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev ffmpeg
  libshaderc-dev glslang-dev spirv-cross libspirv-cross-c-shared-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-i686-posix mingw-w64-i686-dev
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${#missing[@]} missing Debian packages (about a minute): ${missing[*]}" >&2
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
  $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
fi

[ "${SETUP_NO_BUILD:-0}" = 1 ] && exit 0
BUILD_DIR="${1:-build}"
shift || true
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# Configure only when needed: a first build, cmake arguments, or a build type asked for. Otherwise
# the build itself re-runs CMake when a CMakeLists.txt changed.
if [ ! -f "$BUILD_DIR/build.ninja" ] || [ $# -gt 0 ] || [ -n "${BUILD_TYPE:-}" ]; then
  if [ -f "$BUILD_DIR/build.ninja" ]; then
    echo "setup: configuring $BUILD_DIR" >&2
  else
    echo "setup: configuring and building in $BUILD_DIR (the first build takes a few minutes)" >&2
  fi
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "${launcher[@]}" "$@"
else
  echo "setup: building in $BUILD_DIR (only what changed)" >&2
fi
cmake --build "$BUILD_DIR" -j"${JOBS:-$(nproc)}"
