#!/usr/bin/env bash
# Relay benchmark: runs the built binaries (it builds nothing). Three sections, all on loopback:
#
# 1. For each client count N, a fresh tarnwick-relay and a fresh bare Beast echo server, each
#    loaded by the load generator with N clients that all connect at once: login times,
#    memory per connection, frames per client per second at rest, p50/p99 of signals between
#    random pairs, closed-loop throughput, and the relay/echo ratios.
# 2. A mass reconnect: N clients logged in, the relay stopped and started again on the same
#    port; every client reconnects with the desktop client's back-off. Time until all are
#    back, and how many were not back within 30 s.
# 3. A federation of three relays with N clients spread over them: p50/p99 of signals between
#    peers on different relays, then one relay stopped and started again: the frames the
#    clients of the other two got meanwhile and the time until everything is back.
#
#   bench/relay/run.sh [BUILD_DIR]        (default: build beside this repository's root)
# Environment: BENCH_NS="1000 4000 10000"  client counts of section 1, ascending
#              BENCH_RECONNECT_N=10000     clients of section 2 (0 skips it)
#              BENCH_FEDERATION_N=15000    clients of section 3 (0 skips it)
#              BENCH_RATE=1                signals per second per client in the latency phase
#                                          (10,000/s at 10,000 clients; 5/s saturates two cores)
#              BENCH_SECONDS=15            seconds of each measured phase (shorter phases fall
#                                          into the map requests that follow the logins)
#              BENCH_WINDOW=4              messages in flight per client in the throughput phase
#              BENCH_LEGACY=0              1: the relay's clients do not ask for batched peer deltas
#              BENCH_MAP_REQUESTS=1        0: clients that take batched deltas never send "map-request"
#                                          (1: as the desktop client does, after a "peer-delta" or
#                                          "map-changed", once the change has settled)
#              BENCH_THREADS=2             threads of the load generator
# The relay runs with its signal and frame rate limits raised and its heartbeat slowed so that
# they stay off the measured path; its login timeout is the default 10 s.
#
# Last figures, defaults (relay and generator pinned to 2 of the 15 cores of a machine whose
# other cores ran other builds and tests, load average 4-7; rate 1/s, 15 s phases, clients
# asking for maps as the desktop client does):
#   N      server  login p50/p99  late  KiB/conn  rest fr/c/s  signal p50/p99 ms  msg/s
#   1000   relay   0.15/0.36 s    0     13.6      0.133        0.09/0.22          63,557
#   1000   echo    0.11/0.12 s    0      7.7      0            0.08/0.15         129,001
#   4000   relay   0.74/0.76 s    0     13.0      0            0.08/0.21          66,981
#   4000   echo    0.26/0.27 s    0      7.5      0            0.06/0.14         107,793
#   10000  relay   1.32/1.62 s    0     12.0      0            0.14/0.47          58,451
#   10000  echo    0.43/0.53 s    0      7.4      0            0.09/0.25         101,056
# At 10,000 the relay used 1.8 CPU seconds until all were logged in (the generator 1.0), and
# 6.2 until everyone was shown everyone and had the map it asked for, 26.7 s after the start
# (the maps wait for each client's ask period, 20 s at 10,000; without map requests everyone
# was shown everyone after 4.9 s). Mass reconnect of 10,000: all back in 2.6 s, none lost.
# Three federated relays with 15,000 clients: all logged in (p50 2.1 s, p99 2.7 s), 14.0
# KiB/conn, 0 frames at rest; signals between relays p50 0.43 ms, p99 2.3 ms, all 224,996
# delivered; a relay dropped and back: re-synchronised in 2.2 s with 3.5 frames per client of
# the other relays.
# The relay before (each newcomer sent its 5000 peers, 600 KB, and the whole map, 850 KB, at
# once, all of it in 4 KB WebSocket fragments), same machine and load: 10000 login p50/p99
# 2.05/5.53 s; everyone shown everyone with the maps asked for after 148 s (131 relay CPU
# seconds); mass reconnect 9.6 s; federation of 15,000: 849 not logged in within 10 s (p99
# 10.3 s), and the stopped relay crashed on its way out. With a generator that asked for no
# maps: 10000 login p99 5.86 s, all shown after 24.6 s (23.4 relay CPU seconds); federation:
# 90 not logged in within 10 s (p99 9.5 s). On the slower machine of the same kind that run had 87
# late at 10,000 and 333 in the federation (below).
# Where the time went (perf, relay and generator on the same 2 cores): first the writes, one
# per 4 KB fragment; then the bytes themselves (the kernel's page allocation for what is sent
# is a fifth of the relay's CPU and of the generator's). Hence: one frame per write, no whole
# map at login (the client asks for it, and now gets it once per ask period), and a
# newcomer's peers after the logins of a mass connect.
#
# Earlier figures (2 cores shared with other work, load average 3-5, BENCH_SECONDS=2, rate 5/s):
#   N      server  login p50/p99   KiB/conn  rest fr/c/s  signal p50/p99 ms  msg/s
#   1000   relay   0.33/0.34 s     13.1      0.495        0.21/15.7         29,855
#   1000   echo    0.08/0.12 s      6.9      0            0.16/2.4          47,643
#   4000   relay   1.20/2.65 s     13.5      0            0.53/7.2          35,547
#   4000   echo    0.28/0.36 s      7.2      0            0.35/16.8         43,983
#   10000  relay   5.20/10.58 s    14.5      0.102        1511/2700         36,280
#   10000  echo    0.88/1.51 s      6.8      0            321/1037          52,586
# At 10,000 all logged in, 377 of them after 10 s (the relay sends each newcomer its list and
# the map, ~1.3 MB at 5,000 peers: 13 GB in all over loopback); 50,000 signals/s are more than
# this machine carries with the generator on it (the echo server's p99 is 1 s too).
# Mass reconnect of 10,000: all back in 12.0 s, none lost (31.8 s and 1 lost while the
# generator's back-off started again only at a client's peer list, not at its open connection).
# Three federated relays with 15,000 clients: 845 not logged in within 10 s (run failed); with
# 9,000: all logged in (p50 6.9 s, p99 13.7 s), 17.5 KiB/conn over the three relays, 0 frames at
# rest; cross-relay signals at 45,000/s saturate the machine (p99 3.9 s, 7,777 of 89,934 within
# the run); a relay dropped and back: all re-synchronised in 26.2 s with 17 frames per client
# of the other relays.
# On the same kind of machine with nothing else running (load average 0.2-3 before each run):
#   10000 relay: login p50/p99 1.9-2.3/5.3-6.5 s, none after 10 s; 13.4-14.0 KiB/conn (1.9-2.0x
#   echo); at rest 0-0.09 frames/client/s. Signals at 1/s per client (10,000/s) with 15 s
#   phases: p50 0.34 ms, p99 3.6 ms, all 149,990 delivered. With 3 s phases the same rate
#   measured 2.2/3.6 s: those phases fall 5-10 s after the last join, when every client asks
#   for the map it was told had changed (5,000 entries each), and the generator, on the same
#   cores, reads them all. At 5/s (50,000/s) the relay saturates (closed loop 26,000-38,000
#   msg/s beside the generator; echo 49,000-69,000): p99 11.3 s, 411,025 of 749,990 delivered.
#   Three federated relays with 15,000 clients, 1/s, 15 s phases: all logged in (p50 4.4 s,
#   p99 18.5 s, 2,380 after 10 s), 17.9 KiB/conn, 0 frames at rest; signals between relays p50
#   0.79 ms, p99 11.1 ms, all 224,993 delivered; a relay dropped and back: all re-synchronised
#   in 3.6 s with 1 frame per client of the other relays.
# On a slower machine of the same kind (its whole test run took a third longer), defaults:
#   1000 relay: login p99 0.36 s, 12.9 KiB/conn (1.77x echo), signals p50/p99 0.15/2.1 ms, 0.67x
#   the echo server's msg/s; 4000: login p99 2.9 s (0.4 s echo), 1.96x memory, 0.19/2.7 ms, 0.93x.
#   10000: 87 clients not logged in within the 10 s login timeout (15 CPU seconds each for the
#   relay and the generator while the lists went out). Mass reconnect of 10,000: all back in
#   10.7 s, none lost. Federation of 15,000: 333 not logged in within 10 s.
# Before the acceptor and the presence timer had a thread of their own, 1,334 of 10,000 were
# not even upgraded after 30 s, and newcomers waited 3 s per presence flush.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
relay_bin="$build/apps/relay/tarnwick-relay"
bench_bin="$build/bench/relay/relay_bench"
echo_bin="$build/bench/relay/relay_bench_echo"
for b in "$relay_bin" "$bench_bin" "$echo_bin"; do
  [ -x "$b" ] || { echo "relay: not measured: missing $b: build the targets tarnwick-relay relay_bench relay_bench_echo first"; exit 1; }
done

ns=(${BENCH_NS:-1000 4000 10000})
reconnect_n="${BENCH_RECONNECT_N:-10000}"
federation_n="${BENCH_FEDERATION_N:-15000}"
rate="${BENCH_RATE:-1}"
secs="${BENCH_SECONDS:-15}"
window="${BENCH_WINDOW:-4}"
batches=$([ "${BENCH_LEGACY:-0}" = 1 ] && echo 0 || echo 1)
gen_threads="${BENCH_THREADS:-2}"
map_requests="${BENCH_MAP_REQUESTS:-1}"
tmp="$(mktemp -d)"
declare -a pids=() ports=()
cleanup() {
  for p in "${pids[@]}"; do
    if [ -n "$p" ]; then kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; fi
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

relay_flags=(--host 127.0.0.1 --threads 2 --max-connections 20000 --max-connections-per-address 20000
  --signal-bytes-rate 1e12 --signal-bytes-burst 1e12 --signal-rate 1000000 --signal-burst 1000000
  --frame-rate 1000 --frame-burst 1000 --ping-interval-ms 600000 --partner-retry-max-ms 2000 --log-level warn)

# start_server SLOT LOG CMD... : starts it, waits for "listening on 127.0.0.1:PORT", sets pids[SLOT]/ports[SLOT].
start_server() {
  local slot="$1" log="$2"; shift 2
  "$@" >"$log" 2>&1 &
  pids[$slot]=$!
  for _ in $(seq 1 400); do
    ports[$slot]="$(grep -o 'listening on 127\.0\.0\.1:[0-9]*' "$log" | head -1 | cut -d: -f2 || true)"
    [ -n "${ports[$slot]}" ] && return 0
    kill -0 "${pids[$slot]}" 2>/dev/null || break
    sleep 0.05
  done
  echo "relay: not measured: a server did not start: $(tail -c 300 "$log" | tr '\n' ' ')"; exit 1
}
stop_server() {
  local slot="$1"
  kill "${pids[$slot]}" 2>/dev/null || true
  wait "${pids[$slot]}" 2>/dev/null || true
  pids[$slot]=""
}
# What a relay log warned of, counted ("3x write queue over its cap, ..."); empty when nothing.
warnings_of() {
  cat "$@" 2>/dev/null | sed -n 's/^[^ ]* \[relay\] \(warn\|error\): //p' | sort | uniq -c | sort -rn | head -5 |
    awk '{ n=$1; $1=""; printf "%s%dx%s", (NR>1?"; ":""), n, $0 }'
}
field() { sed -n "s/.*[[:space:]]$1=\([^[:space:]]*\).*/\1/p" <<<" $2"; }
join() { local IFS=,; echo "$*"; }

# run_bench OUT SLOTS CMD_FOR_SLOT... ARGS... : runs the load generator in the background and,
# while it runs, starts again (same port, same command) any relay of SLOTS that stopped.
declare -a cmds=()
run_bench() {
  local out="$1" slots="$2"; shift 2
  "$bench_bin" --threads "$gen_threads" --map-requests "$map_requests" "$@" >"$out" 2>"$out.err" &
  local gen=$!
  while kill -0 "$gen" 2>/dev/null; do
    for s in $slots; do
      if [ -n "${pids[$s]}" ] && ! kill -0 "${pids[$s]}" 2>/dev/null; then
        wait "${pids[$s]}" 2>/dev/null || true
        # shellcheck disable=SC2086
        start_server "$s" "$tmp/restart-$s.log" ${cmds[$s]} --port "${ports[$s]}"
      fi
    done
    sleep 0.05
  done
  wait "$gen" || true
}

echo "tarnwick-relay benchmark: loopback, $(nproc) cores (load average $(cut -d' ' -f1 /proc/loadavg)), rate ${rate}/s per client, ${secs}s phases, window ${window}, batched deltas $([ "$batches" = 1 ] && echo on || echo off)"
echo "(the load generator, on $gen_threads threads, shares the cores with the servers under test; figures are conservative)"
echo
echo "1. one relay, every client connecting at once"
printf '%-6s %-6s %9s %9s %9s %6s %9s %11s %9s %9s %10s\n' "N" "server" "login p50" "login p99" "login max" "late" \
  "KiB/conn" "rest fr/c/s" "p50 ms" "p99 ms" "msg/s"
declare -a summary=() failed=()
for n in "${ns[@]}"; do
  cmds[0]="$relay_bin ${relay_flags[*]}"
  start_server 0 "$tmp/relay.log" $relay_bin "${relay_flags[@]}" --port 0
  run_bench "$tmp/r.out" "" --mode relay --ports "${ports[0]}" --server-pids "${pids[0]}" --clients "$n" \
    --rate "$rate" --latency-seconds "$secs" --throughput-seconds "$secs" --rest-seconds "$secs" --window "$window" \
    --max-seconds 600 --batches "$batches" --all-at-once 1
  r="$(cat "$tmp/r.out")"
  stop_server 0
  rw="$(warnings_of "$tmp/relay.log")"
  start_server 0 "$tmp/echo.log" "$echo_bin" --port 0 --threads 2
  run_bench "$tmp/e.out" "" --mode echo --ports "${ports[0]}" --server-pids "${pids[0]}" --clients "$n" \
    --rate "$rate" --latency-seconds "$secs" --throughput-seconds "$secs" --window "$window" --max-seconds 240 \
    --all-at-once 1
  e="$(cat "$tmp/e.out")"
  stop_server 0
  if [ -z "$(field p99_ms "$r")" ] || [ -z "$(field p99_ms "$e")" ]; then
    echo "relay: N=$n: not measured: relay: $r $(head -c 300 "$tmp/r.out.err") / echo: $e"
    failed+=("N=$n")
    continue
  fi
  for line in "$r" "$e"; do
    printf '%-6s %-6s %9s %9s %9s %6s %9s %11s %9s %9s %10s\n' "$n" "$(field mode "$line")" \
      "$(field login_p50_s "$line")s" "$(field login_p99_s "$line")s" "$(field login_max_s "$line")s" "$(field login_late "$line")" \
      "$(field rss_kb_per_conn "$line")" "$(field rest_frames_per_client_s "$line")" "$(field p50_ms "$line")" \
      "$(field p99_ms "$line")" "$(field throughput_msg_s "$line")"
  done
  ratios="$(awk -v rt="$(field throughput_msg_s "$r")" -v et="$(field throughput_msg_s "$e")" \
                -v rp="$(field p99_ms "$r")" -v ep="$(field p99_ms "$e")" \
                -v rm="$(field rss_kb_per_conn "$r")" -v em="$(field rss_kb_per_conn "$e")" \
                'BEGIN { printf "throughput %.2fx, p99 %.2fx, memory/conn %.2fx", (et>0?rt/et:0), (ep>0?rp/ep:0), (em>0?rm/em:0) }')"
  summary+=("N=$n relay/echo: $ratios; relay signals delivered $(field latency_received "$r")/$(field latency_sent "$r"), relay login p99 by step: connect $(field connect_p99_s "$r") s, upgrade $(field upgrade_p99_s "$r") s, register to challenge $(field challenge_p99_s "$r") s, answer to list $(field answer_p99_s "$r") s; CPU seconds until all logged in: generator $(field login_cpu_gen_s "$r"), relay $(field login_cpu_servers_s "$r"), until all shown everyone: generator $(field settle_cpu_gen_s "$r"), relay $(field settle_cpu_servers_s "$r"); peers shown per client $(field view_avg "$r") (all shown after $(field settle_s "$r") s$([ "$(field converged "$r")" = 1 ] || echo ', not converged'))${rw:+; relay warned: $rw}")
done
for s in "${summary[@]}"; do echo "$s"; done

if [ "$reconnect_n" -gt 0 ]; then
  echo
  echo "2. mass reconnect: $reconnect_n clients, the relay stopped and started again"
  cmds[0]="$relay_bin ${relay_flags[*]}"
  start_server 0 "$tmp/relay.log" $relay_bin "${relay_flags[@]}" --port 0
  run_bench "$tmp/m.out" "0" --mode relay --ports "${ports[0]}" --server-pids "${pids[0]}" --clients "$reconnect_n" \
    --rate "$rate" --latency-seconds 1 --throughput-seconds 0 --max-seconds 240 --batches "$batches" \
    --all-at-once 1 --restart 1
  m="$(cat "$tmp/m.out")"
  stop_server 0
  if [ -z "$(field recover_s "$m")" ]; then
    echo "relay: mass reconnect: not measured: $m $(head -c 300 "$tmp/m.out.err")"
    failed+=("mass reconnect")
  else
    echo "all $reconnect_n back: $([ "$(field recovered "$m")" = 1 ] && echo yes || echo no), in $(field recover_s "$m") s; not back within 30 s: $(field lost_after_30s "$m")"
  fi
fi

if [ "$federation_n" -gt 0 ]; then
  echo
  echo "3. three federated relays, $federation_n clients spread over them"
  for i in 0 1 2; do
    "$relay_bin" --key-file "$tmp/k$i.key" --show-public-key >"$tmp/k$i.pub"
  done
  k0="$(cat "$tmp/k0.pub")" k1="$(cat "$tmp/k1.pub")" k2="$(cat "$tmp/k2.pub")"
  cmds[0]="$relay_bin ${relay_flags[*]} --key-file $tmp/k0.key --partner $k1 --partner $k2"
  start_server 0 "$tmp/f0.log" ${cmds[0]} --port 0
  cmds[1]="$relay_bin ${relay_flags[*]} --key-file $tmp/k1.key --partner $k0@ws://127.0.0.1:${ports[0]} --partner $k2"
  start_server 1 "$tmp/f1.log" ${cmds[1]} --port 0
  cmds[2]="$relay_bin ${relay_flags[*]} --key-file $tmp/k2.key --partner $k0@ws://127.0.0.1:${ports[0]} --partner $k1@ws://127.0.0.1:${ports[1]}"
  start_server 2 "$tmp/f2.log" ${cmds[2]} --port 0
  for _ in $(seq 1 200); do
    [ "$(curl -s "http://127.0.0.1:${ports[0]}/health" | grep -o '"nodes":[0-9]*' | cut -d: -f2)" = 3 ] &&
      [ "$(curl -s "http://127.0.0.1:${ports[2]}/health" | grep -o '"nodes":[0-9]*' | cut -d: -f2)" = 3 ] && break
    sleep 0.1
  done
  run_bench "$tmp/f.out" "2" --mode relay --ports "$(join "${ports[@]:0:3}")" --server-pids "$(join "${pids[@]:0:3}")" \
    --clients "$federation_n" --rate "$rate" --latency-seconds "$secs" --throughput-seconds 0 --rest-seconds "$secs" \
    --max-seconds 240 --batches "$batches" --all-at-once 1 --drop-last 1
  f="$(cat "$tmp/f.out")"
  for i in 0 1 2; do stop_server "$i"; done
  if [ -z "$(field p99_ms "$f")" ]; then
    echo "relay: federation: not measured: $f $(head -c 300 "$tmp/f.out.err")"
    failed+=("federation")
  else
    echo "login p50 $(field login_p50_s "$f") s, p99 $(field login_p99_s "$f") s, max $(field login_max_s "$f") s, late $(field login_late "$f"); KiB/conn (3 relays) $(field rss_kb_per_conn "$f"); rest $(field rest_frames_per_client_s "$f") frames/client/s"
    echo "signals between relays: p50 $(field p50_ms "$f") ms, p99 $(field p99_ms "$f") ms, delivered $(field latency_received "$f")/$(field latency_sent "$f")"
    echo "relay 3 dropped and back: everything back $([ "$(field recovered "$f")" = 1 ] && echo yes || echo no) in $(field recover_s "$f") s; frames per client of the other relays meanwhile: $(field frames_per_other_client "$f"); of them shown one peer fewer than before (moved up past the cap, never shown themselves): $(field shown_one_fewer "$f")"
  fi
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "relay: ${#failed[@]} not measured ($(IFS=';'; echo "${failed[*]}"))"
  exit 1
fi
echo "relay: every section measured"
