#!/usr/bin/env bash
# Starts what `make run` built: a local relay on loopback, which the client
# uses as its default relay, and the client itself (window, or the address to
# open when there is no display). Ctrl-C stops both and is a clean stop: the
# script exits 0, so make does not report an error. When the client ends by
# itself (its window closed), the relay is stopped and the client's status
# is the script's.
set -uo pipefail
cd "$(dirname "$0")/.."

RELAY_PORT=${TARNWICK_RUN_RELAY_PORT:-7700}
mkdir -p .run

relay=
client=
# Stops what is still running, by pid, and waits for it to finish.
stop_all() {
  for pid in $client $relay; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $client $relay; do wait "$pid" 2>/dev/null || true; done
}
# Ctrl-C reaches the script's whole process group; background jobs of a
# script ignore SIGINT, so the script itself stops them with SIGTERM, which
# both programs take as a request to shut down cleanly.
on_signal() {
  trap - INT TERM
  stop_all
  exit 0
}
trap on_signal INT TERM

./build/apps/relay/tarnwick-relay --host 127.0.0.1 --port "$RELAY_PORT" --key-file .run/relay.key &
relay=$!
./build/apps/client/tarnwick --relay "ws://127.0.0.1:$RELAY_PORT" "$@" &
client=$!

# `wait` returns early (above 128) when a trapped signal arrives; the trap
# then ends the script, so a return here means the client has ended.
wait "$client"
status=$?
client=
stop_all
exit "$status"
