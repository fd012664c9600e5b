#!/usr/bin/env bash
# Calls benchmark: time from answering a video call to the first decoded frame
# of the other side's camera, between two real clients on loopback (the built
# relay and host, Debian's Chromium with its fake camera), next to the time a
# fresh peer connection's data channel takes to open on the same machine in
# the same run. It prints figures and ratios; a case it could not measure is
# one line saying why, and the script then exits non-zero.
#
#   bench/calls/run.sh [BUILD_DIR]   (default: build beside this repository's root)
# Environment: BENCH_CALLS=10   calls (and data channel openings) measured
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
. "$root/bench/support/node-bench.sh"
run_node_bench calls "${1:-$root/build}" "${BENCH_CALLS:-10}"
