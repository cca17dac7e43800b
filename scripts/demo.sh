#!/usr/bin/env bash
# Installs what is missing, builds, and runs the video-wall demo for a few seconds, writing a
# screenshot (under Xvfb when there is no display). Arguments go to the demo (see --help); relative
# paths in them are taken from the directory this is started from, which is also where the wall
# reads render.ini and writes its default screenshot and figures.
set -euo pipefail
ROOT="$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
WALL="$BUILD_DIR/apps/videowall/videowall"
# --help needs neither a display nor a fresh build when a build exists.
for arg in "$@"; do
  case "$arg" in
    -h|--help|-help) [ -x "$WALL" ] && exec "$WALL" --help ;;
  esac
done
# The build's progress goes to standard error, one line per step; standard output is the wall's.
"$ROOT/scripts/setup.sh" "$BUILD_DIR" >&2
if [ "$#" -eq 0 ]; then
  set -- --seconds 5 --screenshot videowall.png --stats videowall-stats.json
fi
exec "$ROOT/scripts/with-display.sh" "$WALL" "$@"
