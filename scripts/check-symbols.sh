#!/usr/bin/env bash
# The library's exported face, compared with the committed list src/opengl/exported-symbols.txt:
# every dynamic symbol the library defines (functions, vtables, typeinfo, data), demangled, less the
# C++ runtime's own template instantiations. A change of the face is a change of that file.
#   scripts/check-symbols.sh LIBRARY            compare (exit 1 and a diff when they differ)
#   scripts/check-symbols.sh LIBRARY --update   rewrite the list
# Meant for the library built alone (no test exports), as scripts/check-package.sh --lean builds it.
set -euo pipefail
cd "$(dirname "$0")/.."
lib=$1
list=src/opengl/exported-symbols.txt
current=$(nm -D --defined-only -C "$lib" | awk '$2 != "A" { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
  grep -Ev '^(_init|_fini|_edata|_end|__bss_start)$|(^| )(std|__gnu_cxx)::' | LC_ALL=C sort -u)
functions=$(nm -D --defined-only "$lib" | awk '$2 == "T" || $2 == "W"' | wc -l)
if [ "${2:-}" = "--update" ]; then
  printf '%s\n' "$current" >"$list"
  echo "check-symbols: $list rewritten ($(wc -l <"$list") symbols; $functions exported functions in all)"
  exit 0
fi
if ! diff -u "$list" <(printf '%s\n' "$current"); then
  echo "check-symbols: the exported face differs from $list (update it with --update if intended)" >&2
  exit 1
fi
echo "check-symbols: the exported face matches $list ($functions exported functions in all)"
