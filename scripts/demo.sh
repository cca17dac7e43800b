#!/usr/bin/env bash
# Installs what is missing, builds, and runs the video-wall demo for a few seconds, writing a
# screenshot (under Xvfb when there is no display). Arguments go to the demo (see --help).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
scripts/setup.sh "$BUILD_DIR" >/dev/null
if [ "$#" -eq 0 ]; then
  set -- --seconds 5 --screenshot videowall.png --stats videowall-stats.json
fi
scripts/with-display.sh "$BUILD_DIR/apps/videowall/videowall" "$@"
