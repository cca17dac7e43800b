#!/usr/bin/env bash
# Compiles the library, the stand-ins, the suites and the demo with Debian's clang 16 (build only:
# the suites run in the other stages). clang 16 rejects an enum value outside the range of an enum
# without a fixed underlying type in a constant expression (-Wenum-constexpr-conversion); this
# stage keeps that class an error, so a build mode held in a published enum type fails here.
# Other clang warnings are reported, not fatal.
#
# Usage: scripts/check-clang.sh [build-dir]   (default build-clang). Installs clang-16 when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build-clang}"

if ! command -v clang++-16 >/dev/null; then
  echo "check-clang: installing clang-16 (about a minute)" >&2
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
  $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends clang-16
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# No optimisation and no debug information: the stage is about what the compiler accepts.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${launcher[@]}" \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g0" -DCMAKE_C_FLAGS_DEBUG="-O0 -g0" \
  -DCMAKE_CXX_FLAGS="-Werror=enum-constexpr-conversion" \
  -DOVK_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"${OVK_CLANG_JOBS:-$(nproc)}"
echo "check-clang: library, suites and demo build with clang-16"
