#!/usr/bin/env bash
# Installs the library to a temporary prefix, builds examples/host against the installed package
# twice, with find_package and with pkg-config alone, and runs each headless for a second: it checks
# its own screenshot (every tile shows its stream) and that no frame buffer is alive at exit after
# the README's shut-down lines; qmlscene loads a scene that imports the installed QML modules; no
# Windows SDK stand-in reaches a host's include path; every installed header is under the package's
# include prefix (include/OrkaVideoKits), the only directory the package puts on a host's include
# path; the QML modules' install directory is Qt's own QML directory for an install into Qt's prefix
# and <prefix>/lib/qml elsewhere (checked on configured trees, nothing installed into Qt's prefix).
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
work=$(cd "$(mktemp -d)" && pwd -P)  # resolved: paths below are compared with resolved ones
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
pc() { PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config "$@" OrkaVideoKits; }

# Headers only under the package's include prefix, so none can take the place of a host's own; the
# CMake targets and the .pc file put that directory, and no other of the install, on the include path.
if find "$prefix/include" -mindepth 1 -maxdepth 1 ! -name OrkaVideoKits | grep .; then
  echo "check-package: installed directly under include/ (not under include/OrkaVideoKits/)" >&2
  exit 1
fi
# shellcheck disable=SC2016  # CMake's own variable, matched as text
if grep -F 'INTERFACE_INCLUDE_DIRECTORIES' "$prefix/lib/cmake/OrkaVideoKits/OrkaVideoKitsTargets.cmake" |
  grep -vF '"${_IMPORT_PREFIX}/include/OrkaVideoKits"'; then
  echo "check-package: an exported target puts another directory on a host's include path" >&2
  exit 1
fi
for flag in $(pc --cflags-only-I); do
  dir=$(realpath -m -- "${flag#-I}")
  case "$dir" in
  "$prefix/include/OrkaVideoKits") ;;
  "$prefix"*) echo "check-package: the .pc file puts $dir on a host's include path" >&2; exit 1 ;;
  esac
done
[ "$(realpath -m -- "$(pc --variable=includedir)")" = "$prefix/include/OrkaVideoKits" ] || {
  echo "check-package: the .pc file's includedir is not include/OrkaVideoKits" >&2
  exit 1
}
# A host's include path holds no Windows SDK stand-in: none is installed, and the package's flags
# do not make one visible.
if find "$prefix/include" -iname 'windows.h' -o -iname 'd3d1*.h' -o -iname 'd3d9*.h' -o -iname 'dxgi*.h' |
  grep .; then
  echo "check-package: the install holds Windows SDK stand-in headers" >&2
  exit 1
fi
printf '#if __has_include(<windows.h>) || __has_include(<d3d11.h>)\n#error stand-in\n#endif\n' >"$work/sdk.cpp"
# shellcheck disable=SC2046
if ! c++ -std=c++17 -fsyntax-only $(pc --cflags) "$work/sdk.cpp"; then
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

# The installed QML modules, each with its type description named in its qmldir, load from the
# import path the package names (an install outside Qt's prefix: <prefix>/lib/qml) alone, with no
# registration call.
qmldir=$(realpath -m -- "$(pc --variable=qmldir)")
[ "$qmldir" = "$prefix/lib/qml" ] || { echo "check-package: the .pc file's qmldir is $qmldir" >&2; exit 1; }
for module in TxOpengl QtAV; do
  if [ ! -s "$qmldir/$module/plugins.qmltypes" ] || ! grep -qx 'typeinfo plugins.qmltypes' "$qmldir/$module/qmldir"; then
    echo "check-package: the QML module $module is installed without its type description" >&2
    exit 1
  fi
done
qmlscene=/usr/lib/qt5/bin/qmlscene
if [ -x "$qmlscene" ]; then
  qmlout=$(scripts/with-display.sh "$qmlscene" -I "$qmldir" --quit tests/qml/module_tile.qml 2>&1)
  if grep -Ei 'not installed|is not a type|cannot load|error' <<<"$qmlout"; then
    echo "check-package: qmlscene cannot use the installed QML modules" >&2
    exit 1
  fi
fi

# Where the QML modules go is decided when configuring: into Qt's own prefix, Qt's QML directory
# (QT_INSTALL_QML), where Qt finds them with no import path, with the plugins' run path leading to
# the library's directory; anywhere else <prefix>/lib/qml. Checked for both on trees of the library
# alone that are configured only, nothing being built or installed into Qt's prefix: the plugins'
# install rules, the CMake package's OrkaVideoKits_QML_DIR, and the .pc file's directories read
# from a copy at its place in a stand-in of the prefix.
qmake=$(command -v /usr/lib/qt5/bin/qmake qmake | head -n1)
qt_prefix=$("$qmake" -query QT_INSTALL_PREFIX)
qt_qml=$("$qmake" -query QT_INSTALL_QML)
check_qml_dir() {  # check_qml_dir NAME INSTALL_PREFIX EXPECTED_QML_DIR_RELATIVE_TO_IT
  local name=$1 into=$2 want=$3 cfg="$work/cfg-$1" fake="$work/fake-$1" libdir module script dest up got
  cmake -S . -B "$cfg" -G Ninja -DOVK_BUILD_TESTS=OFF -DOVK_BUILD_APPS=OFF -DCMAKE_INSTALL_PREFIX="$into" >/dev/null
  libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$cfg/CMakeCache.txt")
  for module in TxOpengl QtAV; do
    script=$(grep -rlF --include=cmake_install.cmake "/$module\" TYPE MODULE" "$cfg")
    # shellcheck disable=SC2016  # the install script's text, matched literally
    dest=$(sed -n 's|.*file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/\([^"]*\)" TYPE MODULE .*|\1|p' "$script")
    # shellcheck disable=SC2016
    up=$(sed -n 's|.*NEW_RPATH "\\\$ORIGIN/\([^"]*\)".*|\1|p' "$script" | head -n1)
    if [ "$dest" != "$want/$module" ]; then
      echo "check-package: installed into $into, the QML module $module goes to $dest, not $want/$module" >&2
      return 1
    fi
    if [ "$(realpath -m -- "$fake/$dest/$up")" != "$(realpath -m -- "$fake/$libdir")" ]; then
      echo "check-package: installed into $into, the $module plugin's run path \$ORIGIN/$up misses $libdir" >&2
      return 1
    fi
  done
  if ! grep -qF "set_and_check(OrkaVideoKits_QML_DIR \"\${PACKAGE_PREFIX_DIR}/$want\")" "$cfg/OrkaVideoKitsConfig.cmake"; then
    echo "check-package: installed into $into, OrkaVideoKits_QML_DIR is not <prefix>/$want" >&2
    return 1
  fi
  mkdir -p "$fake/$libdir/pkgconfig"
  cp "$cfg/OrkaVideoKits.pc" "$fake/$libdir/pkgconfig/"
  for var in libdir:"$libdir" includedir:include/OrkaVideoKits qmldir:"$want"; do
    got=$(realpath -m -- "$(PKG_CONFIG_PATH="$fake/$libdir/pkgconfig" pkg-config --variable="${var%%:*}" OrkaVideoKits)")
    if [ "$got" != "$(realpath -m -- "$fake/${var#*:}")" ]; then
      echo "check-package: installed into $into, the .pc file's ${var%%:*} is $got, not <prefix>/${var#*:}" >&2
      return 1
    fi
  done
  echo "check-package: installed into $into ($name), the QML modules go to <prefix>/$want"
}
check_qml_dir qt-prefix "$qt_prefix" "$(realpath -m --relative-to="$qt_prefix" -- "$qt_qml")"
check_qml_dir elsewhere "$work/elsewhere" lib/qml
# A build configured for another prefix, installed into Qt's (staged), says that the modules miss
# Qt's QML directory and how to reach it.
configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
if [ "$(realpath -m -- "$configured")" != "$(realpath -m -- "$qt_prefix")" ]; then
  said=$(DESTDIR="$work/stage" cmake --install "$build" --prefix "$qt_prefix" 2>&1 >/dev/null)
  if ! grep -qF "configure with -DCMAKE_INSTALL_PREFIX=$qt_prefix" <<<"$said"; then
    echo "check-package: an install into Qt's prefix from a build configured elsewhere does not say so" >&2
    exit 1
  fi
  rm -rf "$work/stage"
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
if [ "${1:-}" = "--lean" ]; then
  # The one-command install into Qt's own prefix, staged: the QML modules land in Qt's QML directory,
  # each plugin finds the libraries of the stage through its run path, and the modules load.
  stage="$work/stage"
  DESTDIR="$stage" BUILD_DIR="$build" scripts/install.sh "$qt_prefix" >/dev/null
  for plugin in "$stage$qt_qml"/TxOpengl/libtxopenglplugin.so "$stage$qt_qml"/QtAV/libqtavplugin.so; do
    if ldd "$plugin" | grep -E 'libOrkaVideoKits|libovk-' | grep -vF "=> $stage/"; then
      echo "check-package: staged into Qt's prefix, $plugin does not find the libraries beside it" >&2
      exit 1
    fi
  done
  if [ -x "$qmlscene" ]; then
    qmlout=$(scripts/with-display.sh "$qmlscene" -I "$stage$qt_qml" --quit tests/qml/module_tile.qml 2>&1)
    if grep -Ei 'not installed|is not a type|cannot load|error' <<<"$qmlout"; then
      echo "check-package: qmlscene cannot use the QML modules staged into Qt's QML directory" >&2
      exit 1
    fi
  fi
  echo "check-package: installed into Qt's prefix (staged), the QML modules are in $qt_qml and load"
fi
echo "check-package: the installed package builds and runs the example host (find_package and pkg-config)"
