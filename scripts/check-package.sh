#!/usr/bin/env bash
# Installs the library to a temporary prefix, builds examples/host against the installed package
# with find_package, and runs it headless for a second: it checks its own screenshot (every tile
# shows its stream) and that no frame buffer is alive at exit; qmlscene loads a scene that imports
# the installed QML modules.
#   scripts/check-package.sh [build-dir]   install from an existing build (default build)
#   scripts/check-package.sh --lean        configure and build the library alone first (tests,
#                                          benchmarks and demo off), with the test and
#                                          shader-compiler packages out of reach, and its
#                                          exported face checked (scripts/check-symbols.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ "${1:-}" = "--lean" ]; then
  build="$work/build"
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
    -DOVK_BUILD_TESTS=OFF -DOVK_BUILD_APPS=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
  # Nothing of GoogleTest, Google Benchmark, Qt Test, glslang or SPIRV-Cross was looked for.
  if grep -Ei '^(GTest|benchmark|Qt5Test|OVK_LIB_|SPIRV_CROSS)[A-Za-z0-9_]*(:|=)' "$build/CMakeCache.txt"; then
    echo "check-package: the library alone looked for a test or shader-compiler package" >&2
    exit 1
  fi
  cmake --build "$build" -j"$(nproc)"
  scripts/check-symbols.sh "$build/src/opengl/libOrkaVideoKits.so"
else
  build="${1:-build}"
  [ -f "$build/CMakeCache.txt" ] || { echo "check-package: no build in $build" >&2; exit 1; }
  build=$(cd "$build" && pwd)
fi

# The README's host code is the example's own: every line of it is a line of examples/host/main.cpp.
missing=$(sed -n '/<!-- host:begin -->/,/<!-- host:end -->/p' README.md | grep -v '^```\|<!--' |
  sed 's/^ *//' | grep -v '^$' | while IFS= read -r line; do
    grep -qF -- "$line" examples/host/main.cpp || printf '%s\n' "$line"
  done)
if [ -n "$missing" ]; then
  printf 'check-package: README host lines not in examples/host/main.cpp:\n%s\n' "$missing" >&2
  exit 1
fi

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
if [ "${1:-}" = "--lean" ] && ldd "$prefix"/lib/lib*.so | grep -Ei 'spirv|glslang|gtest|benchmark|Qt5Test'; then
  echo "check-package: the installed libraries need a test or shader-compiler library" >&2
  exit 1
fi
# The installed libraries find each other through their own run path, not through the build tree.
if ldd "$prefix/lib/libOrkaVideoKits.so" | grep -F "$build"; then
  echo "check-package: the installed library resolves libraries in the build tree" >&2
  exit 1
fi

# The installed QML modules load from the install's import path alone (no registration call).
qmlscene=/usr/lib/qt5/bin/qmlscene
if [ -x "$qmlscene" ]; then
  qmlout=$(scripts/with-display.sh "$qmlscene" -I "$prefix/lib/qml" --quit tests/qml/module_tile.qml 2>&1)
  if grep -Ei 'not installed|is not a type|cannot load|error' <<<"$qmlout"; then
    echo "check-package: qmlscene cannot use the installed QML modules" >&2
    exit 1
  fi
fi

cmake -S examples/host -B "$work/host" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/host"
cd "$work"
out=$(env -u ORKA_LOG_LEVEL "$root/scripts/with-display.sh" "$work/host/host" --seconds 1 \
  --screenshot "$work/host.png" 2>"$work/host.err")
echo "$out"
# Quiet by default: a host that sets nothing gets no INFO or DEBUG records of the library's log.
if grep -E '^[0-9-]+ [0-9:.]+ \[[0-9]+\] (INFO|DEBUG|TRACE) ' "$work/host.err"; then
  echo "check-package: the library logs below WARN by default" >&2
  exit 1
fi
test -s "$work/host.png"
grep -q "every tile shows its stream, 0 frame buffers alive at exit" <<<"$out"
# A renderer of the host's own, written to QtAV's published headers, draws frames by pixels.
env -u ORKA_LOG_LEVEL "$root/scripts/with-display.sh" "$work/host/hostrenderer"
echo "check-package: the installed package builds and runs the example host"
