#!/usr/bin/env bash
# The README, checked as a reader would use it:
#   - every command of its ```sh blocks is run as written, in order, and must succeed;
#   - every line of its ```cpp (between the host markers), ```cmake and ```qml blocks is a line of
#     examples/host's main.cpp, CMakeLists.txt and tiles.qml, so the snippets cannot drift from the
#     example that CI builds and runs;
#   - its ```ini block is a render.ini the wall starts with.
# The commands run in a scratch directory holding links to scripts/, examples/ and build/ (the README's
# relative paths work; the scripts' builds stay in this tree's build directories) with HOME set to it
# (the README installs into "$HOME/orkavideokits"), under one display, with the clips the demo
# examples name made there. scripts/test.sh is not run again: .ci/run's first stage is that command.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
root=$PWD
if [ -z "${DISPLAY:-}" ]; then exec scripts/with-display.sh "$0" "$@"; fi

block() {  # block LANG: the lines of every ```LANG block
  awk -v lang="$1" '/^ *```/ { if (inb) { inb = 0; next } if ($0 ~ "^ *```" lang "$") { inb = 1; next } }
    inb { print }' README.md
}
snippet_in() {  # snippet_in FILE: prints the snippet lines (stdin) that are not lines of FILE
  sed 's/^ *//; s/ *$//' | grep -v '^$' | while IFS= read -r line; do
    grep -qF -- "$line" "$1" || printf '  %s\n' "$line"
  done
}
missing=$(
  sed -n '/<!-- host:begin -->/,/<!-- host:end -->/p' README.md | grep -v '^```\|<!--' | snippet_in examples/host/main.cpp
  block cmake | snippet_in examples/host/CMakeLists.txt
  block qml | snippet_in examples/host/tiles.qml
)
if [ -n "$missing" ]; then
  printf 'check-readme: README snippet lines not in examples/host:\n%s\n' "$missing" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ln -s "$root/scripts" "$work/scripts"
ln -s "$root/examples" "$work/examples"
# The build the test command made (the README runs programs from it, the benchmark among them).
[ -d "$root/build" ] && ln -s "$root/build" "$work/build"
clip() { ffmpeg -v error -y -f lavfi -i "testsrc2=s=320x240:r=25:d=2" "$@"; }
clip -c:v mpeg4 -pix_fmt yuv420p "$work/talk.mp4"
clip -c:v ffv1 -pix_fmt yuv420p "$work/slides.mkv"

mkdir "$work/ini"
block ini | sed "s/^ *//" >"$work/ini/render.ini"
(cd "$work/ini" && "$root/scripts/demo.sh" --participants 2 --seconds 1 >/dev/null) || {
  echo "check-readme: the wall does not start with the README's render.ini" >&2
  exit 1
}

mapfile -t commands < <(block sh | sed -E 's/[[:space:]]+#[[:space:]].*$//' | grep -Ev '^[[:space:]]*(#|$)')
ran=0
for command in "${commands[@]}"; do
  if [ "$command" = "scripts/test.sh" ]; then
    echo "check-readme: skip (CI's first stage): $command"
    continue
  fi
  echo "check-readme: \$ $command"
  if ! (cd "$work" && HOME="$work" bash -euo pipefail -c "$command" >"$work/out.txt" 2>&1); then
    tail -n 30 "$work/out.txt" >&2
    echo "check-readme: the README's command failed: $command" >&2
    exit 1
  fi
  ran=$((ran + 1))
done
echo "check-readme: $ran commands ran as written; the snippets are examples/host's own"
