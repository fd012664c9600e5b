#!/usr/bin/env bash
# Mailbox benchmark: runs the built mailbox_bench (it builds nothing), which starts the built
# tarnwick-relay on loopback with a fresh state directory and prints, in one run:
#   section=rates    signals/s through the relay and deposits/s into it (each deposit
#                    synced to disk before its answer), and their ratio;
#   section=collect  collecting and acknowledging 1,000 waiting envelopes on a fresh
#                    connection, against 1,000 signals of the same size passed live between
#                    two clients, and against the 2 s goal;
#   section=storage  the relay's RSS and its database's growth over 10,000 stored envelopes.
#
#   bench/mailbox/run.sh [BUILD_DIR]        (default: build beside this repository's root)
# Environment: BENCH_MAILBOX_PAIRS=4 (connections of each kind), BENCH_MAILBOX_WINDOW=8
# (frames in flight per connection), BENCH_MAILBOX_SECONDS=5, BENCH_MAILBOX_BYTES=1024
# (envelope and signal payload size).
#
# Last figures, defaults (a shared 15-core machine with other builds running, ext4 on a
# virtual disk):
#   section=rates    signals_per_s=21598 deposits_per_s=2568 deposit_to_signal=0.119
#   section=collect  collect_ms=114.5 live_1000_signals_ms=28.5 collect_to_live=4.02 collect_to_goal=0.057
#   section=storage  rss_per_envelope_bytes=0.4 disk_per_envelope_bytes=1250 disk_to_payload=1.22
# Deposits are bounded by one synced commit at a time (the store's lock is held through it);
# envelopes live on disk only, so the relay's memory does not grow with them.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
bin="$build/bench/mailbox/mailbox_bench"
[ -x "$bin" ] || { echo "mailbox bench: $bin not built (make bench builds it)" >&2; exit 0; }
"$bin" --pairs "${BENCH_MAILBOX_PAIRS:-4}" --window "${BENCH_MAILBOX_WINDOW:-8}" \
  --seconds "${BENCH_MAILBOX_SECONDS:-5}" --bytes "${BENCH_MAILBOX_BYTES:-1024}"
