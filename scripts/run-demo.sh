#!/usr/bin/env bash
# Builds the viewer and opens it on the bundled simulated relay and LULD feed (loopback only),
# connected to a symbol so that a live book shows at once.
#   scripts/run-demo.sh [SYMBOL]        default ABAT
# Without a display (no DISPLAY or WAYLAND_DISPLAY) the window opens inside Xvfb, a screenshot is
# written to build/release/demo.png after a few seconds, and the demo ends. With a display it runs
# until the window is closed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
symbol="${1:-ABAT}"

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target vantrel-gui vemo-sim-relay

bin=build/release
port="${VEMO_DEMO_PORT:-30083}"
"$bin/testing/vemo-sim-relay" --port "$port" &
relay=$!
trap 'kill "$relay" 2>/dev/null || true' EXIT

args=("$symbol" --luld-enabled
      --remote "ws://127.0.0.1:$port/api/ws/l2"
      --luld-ws-url "ws://127.0.0.1:$port/api/ws/luld")

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  "$bin/tools/vantrel-gui/vantrel-gui" "${args[@]}"
else
  # Nobody can see or close a window there, so the viewer is stopped once the picture is taken.
  VEMO_DEMO_SHOT="$bin/demo.png" xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
    "$0" "$@" &
    app=$!
    sleep 6
    status=0
    import -window root "$VEMO_DEMO_SHOT" || status=$?
    kill "$app" 2>/dev/null || true
    wait "$app" 2>/dev/null || true
    if [ "$status" -eq 0 ]; then echo "screenshot: $VEMO_DEMO_SHOT"; fi
    exit "$status"' "$bin/tools/vantrel-gui/vantrel-gui" "${args[@]}"
fi
