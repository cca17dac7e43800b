#!/usr/bin/env bash
# Installs the library to a temporary prefix, builds examples/host against the installed package
# twice, with find_package and with pkg-config alone, and runs each headless for a second: it checks
# its own screenshot (every tile shows its stream) and that no frame buffer is alive at exit after
# the README's shut-down lines; qmlscene loads a scene that imports the installed QML modules; no
# Windows SDK stand-in reaches a host's include path.
#   scripts/check-package.sh [build-dir]   install from an existing build (default build)
#   scripts/check-package.sh --lean        build the library alone first with scripts/install.sh
#                                          (tests, benchmarks and demo off, no build type given:
#                                          the default must optimise), with the test and
#                                          shader-compiler packages out of reach, and its
#                                          exported face checked (scripts/check-symbols.sh); its
#                                          build directory is build-install, as the README's
#                                          install command's
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ "${1:-}" = "--lean" ]; then
  build="$root/build-install"
  BUILD_DIR="$build" scripts/install.sh "$work/prefix" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
  # Nothing of GoogleTest, Google Benchmark, Qt Test, glslang or SPIRV-Cross was looked for.
  if grep -Ei '^(GTest|benchmark|Qt5Test|OVK_LIB_|SPIRV_CROSS)[A-Za-z0-9_]*(:|=)' "$build/CMakeCache.txt"; then
    echo "check-package: the library alone looked for a test or shader-compiler package" >&2
    exit 1
  fi
  # No build type given: the library is still optimised.
  if ! grep -q '"command": ".* -O[23s] .*renderermanager.cpp' "$build/compile_commands.json"; then
    echo "check-package: the library alone was built without optimisation" >&2
    exit 1
  fi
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
[ "${1:-}" = "--lean" ] || cmake --install "$build" --prefix "$prefix" >/dev/null
# A host's include path holds no Windows SDK stand-in: none is installed, and the package's flags
# do not make one visible.
if find "$prefix/include" -iname 'windows.h' -o -iname 'd3d1*.h' -o -iname 'd3d9*.h' -o -iname 'dxgi*.h' |
  grep .; then
  echo "check-package: the install holds Windows SDK stand-in headers" >&2
  exit 1
fi
printf '#if __has_include(<windows.h>) || __has_include(<d3d11.h>)\n#error stand-in\n#endif\n' >"$work/sdk.cpp"
# shellcheck disable=SC2046
if ! c++ -std=c++17 -fsyntax-only $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags OrkaVideoKits) \
  "$work/sdk.cpp"; then
  echo "check-package: a Windows SDK header is on a host's include path" >&2
  exit 1
fi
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
# The same host with pkg-config alone.
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" make -s -f "$root/examples/host/pkg-config.mk" OUT="$work/host-pc"

# Each host: its own check of the picture and of the live buffers, and quiet by default (a host
# that sets nothing gets no INFO or DEBUG records of the library's log).
run_host() {
  local exe=$1 name=$2 out
  out=$(cd "$work" && env -u ORKA_LOG_LEVEL "$root/scripts/with-display.sh" "$exe" --seconds 1 \
    --screenshot "$work/$name.png" 2>"$work/$name.err") || { cat "$work/$name.err" >&2; echo "$out"; return 1; }
  echo "$name: $out"
  if grep -E '^[0-9-]+ [0-9:.]+ \[[0-9]+\] (INFO|DEBUG|TRACE) ' "$work/$name.err"; then
    echo "check-package: the library logs below WARN by default ($name)" >&2
    return 1
  fi
  test -s "$work/$name.png"
  grep -q "every tile shows its stream, 0 frame buffers alive at exit" <<<"$out"
}
run_host "$work/host/host" find-package-host
run_host "$work/host-pc/host" pkg-config-host
# A renderer of the host's own, written to QtAV's published headers, draws frames by pixels.
(cd "$work" && env -u ORKA_LOG_LEVEL "$root/scripts/with-display.sh" "$work/host/hostrenderer")
echo "check-package: the installed package builds and runs the example host (find_package and pkg-config)"
