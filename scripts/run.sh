#!/usr/bin/env bash
# Starts what `make run` built: a local relay on loopback, which the client
# uses as its default relay, and the client itself (window, or the address to
# open when there is no display). Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."

RELAY_PORT=${TARNWICK_RUN_RELAY_PORT:-7700}
mkdir -p .run
./build/apps/relay/tarnwick-relay --host 127.0.0.1 --port "$RELAY_PORT" --key-file .run/relay.key &
relay=$!
trap 'kill "$relay" 2>/dev/null; wait "$relay" 2>/dev/null || true' EXIT INT TERM

./build/apps/client/tarnwick --relay "ws://127.0.0.1:$RELAY_PORT" "$@"
