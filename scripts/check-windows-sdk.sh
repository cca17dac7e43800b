#!/usr/bin/env bash
# Compiles the Windows code against the real Windows SDK headers (mingw-w64's, 32-bit), syntax only.
#
# Which files: every C++ source under src/ and apps/ that is Windows-only or has a Windows branch,
# found by rule, so new files are covered without a list:
#   - a file is Windows-marked when it tests a Windows macro in a preprocessor condition
#     (_WIN32, _WIN64, WIN32, Q_OS_WIN, Q_OS_WIN32, _MSC_VER) or includes an SDK header
#     (<windows.h>, <d3d*.h>, <dxgi*.h>, <wrl/...>, <winerror.h>, <unknwn.h>, <wingdi.h>, ...);
#   - a file that includes a Windows-marked header (by file name) is Windows-marked too;
#   - every Windows-marked source file (.cpp, .cc) is compiled.
# The simulation of the SDK (src/platform/win32) is for non-Windows builds and never compiled here;
# its headers are never on the include path, so a name the real SDK declares elsewhere fails.
#
# How: the compile definitions are the CMake Windows branch's own list (cmake/OvkWindowsDefinitions.cmake);
# the library's sources also get the library's build definition. The SDK defines min and max as
# macros in C++ unless NOMINMAX; mingw-w64 never does (its C++ runtime defines NOMINMAX itself), so a
# shim brings the macros back unless the build's definitions carry NOMINMAX: what MSVC rejects fails
# here too.
#
# Environment: OVK_MINGW_CXX (default i686-w64-mingw32-g++-posix), OVK_WINCHECK_JOBS (default nproc).
# Exit status: 0 when every file passed, 1 when one failed, 2 when the tools are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

CXX="${OVK_MINGW_CXX:-i686-w64-mingw32-g++-posix}"
JOBS="${OVK_WINCHECK_JOBS:-$(nproc)}"
if ! command -v "$CXX" >/dev/null; then
  echo "check-windows-sdk: $CXX not found (scripts/setup.sh installs it)" >&2
  exit 2
fi

# ---- which files ---------------------------------------------------------------------------------
WIN_MACRO='^[[:space:]]*#[[:space:]]*(if|ifdef|ifndef|elif)\b.*\b(_WIN32|_WIN64|WIN32|Q_OS_WIN|Q_OS_WIN32|_MSC_VER)\b'
SDK_HEADER='^[[:space:]]*#[[:space:]]*include[[:space:]]*<(windows|winerror|unknwn|wingdi|winuser|d3d[0-9a-z_]*|dxgi[0-9a-z_]*|wrl/[a-z_]+|GL/wglext)\.h>'

mapfile -t all_files < <(find src apps -path src/platform/win32 -prune -o -type f \
  \( -name '*.h' -o -name '*.hpp' -o -name '*.inc' -o -name '*.cpp' -o -name '*.cc' \) -print | sort)

declare -A marked=()
for f in "${all_files[@]}"; do
  if grep -Eq "$WIN_MACRO" "$f" || grep -Eq "$SDK_HEADER" "$f"; then marked[$f]=1; fi
done
# Spread the mark to includers until nothing changes.
while :; do
  names=()
  for f in "${!marked[@]}"; do names+=("$(basename "$f")"); done
  pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]([^\">]*/)?($(IFS='|'; echo "${names[*]//./\\.}"))[\">]"
  grown=0
  for f in "${all_files[@]}"; do
    [[ -n "${marked[$f]:-}" ]] && continue
    if grep -Eq "$pattern" "$f"; then marked[$f]=1; grown=1; fi
  done
  ((grown)) || break
done
sources=()
for f in "${all_files[@]}"; do
  [[ -n "${marked[$f]:-}" && "$f" =~ \.(cpp|cc)$ ]] && sources+=("$f")
done

if ((${#sources[@]} == 0)); then
  echo "check-windows-sdk: no Windows source found; the rule above no longer matches the tree" >&2
  exit 1
fi

# ---- how -----------------------------------------------------------------------------------------
mapfile -t defs < <(cmake -P cmake/OvkWindowsDefinitions.cmake)
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The Khronos EGL headers carry their own Windows branch; take them alone, not all of /usr/include.
mkdir -p "$work/khronos"
for d in EGL KHR; do ln -s "/usr/include/$d" "$work/khronos/$d"; done

# The SDK's min/max macros, unless the build asked for NOMINMAX before any header was read. The C++
# runtime's headers are read first: MSVC's library is immune to the macros, libstdc++ is not.
mkdir -p "$work/minmax"
cat >"$work/minmax/prelude.h" <<'EOF'
#ifdef NOMINMAX
#define OVK_WINCHECK_NOMINMAX 1
#endif
EOF
cat >"$work/minmax/minwindef.h" <<'EOF'
#pragma once
#include_next <minwindef.h>
#if defined(__cplusplus) && !defined(OVK_WINCHECK_NOMINMAX)
extern "C++" {  // the SDK may include this header inside extern "C"
#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <valarray>
#include <vector>
}
#ifndef max
#define max(a, b) (((a) > (b)) ? (a) : (b))
#endif
#ifndef min
#define min(a, b) (((a) < (b)) ? (a) : (b))
#endif
#endif
EOF

includes=(-isystem "$work/minmax" -isystem "$work/khronos")
for d in src/platform/*/include; do
  [[ "$d" == src/platform/win32/* ]] || includes+=(-I "$d")
done
while IFS= read -r d; do includes+=(-I "$d"); done < <(find src/opengl -type d | sort)
read -r -a qt_includes <<<"$(pkg-config --cflags-only-I Qt5Core Qt5Gui Qt5Widgets Qt5Qml Qt5Quick)"
for flag in "${qt_includes[@]}"; do includes+=(-isystem "${flag#-I}"); done

flags=(-std=c++17 -fsyntax-only -include "$work/minmax/prelude.h" "${includes[@]}")
for d in "${defs[@]}"; do flags+=("-D$d"); done

check_one() {
  local src="$1" extra=()
  [[ "$src" == src/opengl/* ]] && extra+=(-DOVK_BUILD_LIBRARY)
  if "$CXX" "${flags[@]}" "${extra[@]}" "$src" >"$work/$(echo "$src" | tr / _).log" 2>&1; then
    echo "pass $src"
  else
    echo "FAIL $src"
  fi
}
echo "check-windows-sdk: $CXX, definitions: ${defs[*]}; ${#sources[@]} files"
results="$(
  for src in "${sources[@]}"; do
    (check_one "$src") &
    while (($(jobs -rp | wc -l) >= JOBS)); do wait -n; done
  done
  wait
)"
echo "$results" | sort -k2
failed=0
while read -r state src; do
  [[ "$state" == FAIL ]] || continue
  failed=$((failed + 1))
  echo "---- $src"
  head -n 40 "$work/$(echo "$src" | tr / _).log"
done <<<"$results"
passed=$((${#sources[@]} - failed))
echo "check-windows-sdk: ${#sources[@]} checked, $passed passed, $failed failed"
((failed == 0))
