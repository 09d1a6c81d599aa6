#!/usr/bin/env bash
# Starts Ferryline with the bundled stand-in engine and its demo world. With a display it opens the
# window; without one it serves the page on loopback and prints the address to open.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$BUILD/ferryline"
fi
echo "[run] no display: starting the loopback transport instead of the window"
exec "$BUILD/ferryline" --listen "127.0.0.1:${FERRY_PORT:-8765}"
