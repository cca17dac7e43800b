#!/usr/bin/env bash
# Runs a command with a display: the current one when DISPLAY is set, otherwise a private Xvfb.
set -euo pipefail
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR=$(mktemp -d)
  chmod 700 "$XDG_RUNTIME_DIR"
  export XDG_RUNTIME_DIR
fi
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-xcb}"
unset QSG_RHI
if [ -n "${DISPLAY:-}" ]; then
  exec "$@"
fi
exec xvfb-run -a -s "-screen 0 1920x1200x24 -nolisten tcp" "$@"
