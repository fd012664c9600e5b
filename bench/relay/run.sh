#!/usr/bin/env bash
# Relay benchmark: runs the built binaries (it builds nothing). For each client count N it
# starts a fresh tarnwick-relay and a fresh bare Beast echo server on loopback, runs the load
# generator against each, and prints throughput, p50/p99 latency and memory per connection,
# the relay/echo ratios, and the largest N whose relay p99 stays under 50 ms.
#
#   bench/relay/run.sh [BUILD_DIR]        (default: build-relay beside this repository's root)
# Environment: BENCH_NS="250 500 1000 2000"  client counts, ascending
#              BENCH_RATE=5                   signals per second per client in the latency phase
#              BENCH_SECONDS=3                seconds of each measured phase
#              BENCH_WINDOW=4                 messages in flight per client in the throughput phase
# Build the three targets in a Release configuration for meaningful figures. The relay runs
# with its rate limits raised and its heartbeat slowed so that they stay off the measured path.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build-relay}"
relay_bin="$build/apps/relay/tarnwick-relay"
bench_bin="$build/bench/relay/relay_bench"
echo_bin="$build/bench/relay/relay_bench_echo"
for b in "$relay_bin" "$bench_bin" "$echo_bin"; do
  [ -x "$b" ] || { echo "missing $b: build the targets tarnwick-relay relay_bench relay_bench_echo first" >&2; exit 1; }
done

ns=(${BENCH_NS:-250 500 1000 2000})
rate="${BENCH_RATE:-5}"
secs="${BENCH_SECONDS:-3}"
window="${BENCH_WINDOW:-4}"
tmp="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# start_server LOG CMD... : starts it, waits for "listening on 127.0.0.1:PORT", sets server_pid/server_port.
start_server() {
  local log="$1"; shift
  "$@" >"$log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 200); do
    server_port="$(grep -o 'listening on 127\.0\.0\.1:[0-9]*' "$log" | head -1 | cut -d: -f2 || true)"
    [ -n "$server_port" ] && return 0
    sleep 0.05
  done
  echo "server did not start:" >&2; cat "$log" >&2; exit 1
}
stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}
field() { sed -n "s/.*[[:space:]]$1=\([^[:space:]]*\).*/\1/p" <<<" $2"; }

echo "tarnwick-relay benchmark: loopback, $(nproc) cores, rate ${rate}/s per client, ${secs}s phases, window ${window}"
echo "(the load generator shares the cores with the server under test; figures are conservative)"
printf '\n%-6s %-6s %12s %10s %10s %14s\n' "N" "server" "msg/s" "p50 ms" "p99 ms" "KiB/conn"
best_n=0
declare -a summary=()
for n in "${ns[@]}"; do
  start_server "$tmp/relay.log" "$relay_bin" --host 127.0.0.1 --port 0 --threads 2 --max-connections 20000 \
    --max-connections-per-address 20000 --signal-bytes-rate 1e12 --signal-bytes-burst 1e12 \
    --signal-rate 1000000 --signal-burst 1000000 --frame-rate 1000 --frame-burst 1000 --map-interval-ms 500 \
    --ping-interval-ms 600000 --max-queue-frames 1000000 --max-queue-bytes 268435456 --log-level warn
  r="$("$bench_bin" --mode relay --port "$server_port" --server-pid "$server_pid" --clients "$n" --rate "$rate" \
        --latency-seconds "$secs" --throughput-seconds "$secs" --window "$window" --max-seconds 150)" || true
  stop_server
  start_server "$tmp/echo.log" "$echo_bin" --port 0 --threads 2
  e="$("$bench_bin" --mode echo --port "$server_port" --server-pid "$server_pid" --clients "$n" --rate "$rate" \
        --latency-seconds "$secs" --throughput-seconds "$secs" --window "$window" --max-seconds 150)" || true
  stop_server
  if [ -z "$(field p99_ms "$r")" ] || [ -z "$(field p99_ms "$e")" ]; then
    echo "N=$n: run failed: relay: $r / echo: $e"
    break
  fi
  for line in "$r" "$e"; do
    printf '%-6s %-6s %12s %10s %10s %14s\n' "$n" "$(field mode "$line")" "$(field throughput_msg_s "$line")" \
      "$(field p50_ms "$line")" "$(field p99_ms "$line")" "$(field rss_kb_per_conn "$line")"
  done
  ratios="$(awk -v rt="$(field throughput_msg_s "$r")" -v et="$(field throughput_msg_s "$e")" \
                -v rp="$(field p99_ms "$r")" -v ep="$(field p99_ms "$e")" \
                -v rm="$(field rss_kb_per_conn "$r")" -v em="$(field rss_kb_per_conn "$e")" \
                'BEGIN { printf "throughput %.2fx, p99 %.2fx, memory/conn %.2fx", (et>0?rt/et:0), (ep>0?rp/ep:0), (em>0?rm/em:0) }')"
  summary+=("N=$n relay/echo: $ratios")
  # A pass needs p99 under 50 ms with (nearly) every signal delivered.
  if awk -v p="$(field p99_ms "$r")" -v s="$(field latency_sent "$r")" -v g="$(field latency_received "$r")" \
       'BEGIN { exit !(p < 50 && s > 0 && g >= 0.99 * s) }'; then best_n="$n"; else break; fi
done
echo
for s in "${summary[@]}"; do echo "$s"; done
echo "largest N with relay p99 < 50 ms (of ${ns[*]}): $best_n"
