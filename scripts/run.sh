#!/usr/bin/env bash
# Installs what is needed, builds Depthpane, starts the bundled relay
# simulator on 127.0.0.1:30083 (the build's default relay address) and opens
# the viewer on a live book.  Usage: scripts/run.sh [SYMBOL] [depthpane options]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target depthpane depthpane-headless depthpane-relay

build=build/release
"$build/tools/relay/depthpane-relay" --port 30083 >/tmp/depthpane-relay.log 2>&1 &
relay=$!
trap 'kill $relay 2>/dev/null || true' EXIT
# The relay logs its listening line once it accepts connections.
for _ in $(seq 100); do
  grep -q "listening" /tmp/depthpane-relay.log 2>/dev/null && break
  kill -0 $relay 2>/dev/null || { cat /tmp/depthpane-relay.log; exit 1; }
  sleep 0.1
done

symbol=${1:-ABAT}
shift || true
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display, so depthpane-headless runs instead (events out, commands in, as JSON lines)"
  "$build/src/headless/depthpane-headless" "$symbol" "$@"
else
  "$build/src/shell/depthpane" "$symbol" "$@"
fi
