#!/usr/bin/env bash
# Store and file benchmark: runs the built program (it builds nothing) and
# prints its figures and the raw/bridge ratios. About 6 phases of
# BENCH_SECONDS each plus set-up: well under a minute by default.
#
#   bench/store/run.sh [BUILD_DIR]     (default: build beside this repository's root)
# Environment: BENCH_SECONDS=2     seconds of each measured phase
#              BENCH_ROWS=50000    messages loaded by db_get_all_messages
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
bench_bin="$build/bench/store/store_bench"
[ -x "$bench_bin" ] || { echo "store: not measured: missing $bench_bin: build the targets tarnwick store_bench first"; exit 1; }
exec "$bench_bin" "${BENCH_SECONDS:-2}" "${BENCH_ROWS:-50000}"
