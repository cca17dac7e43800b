#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite (under Xvfb when there is no
# display). Environment: BUILD_DIR (default build), BUILD_TYPE, CTEST_ARGS; arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
scripts/setup.sh "$BUILD_DIR" "$@"
# shellcheck disable=SC2086
scripts/with-display.sh ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" \
  --timeout 300 ${CTEST_ARGS:-}
