#!/usr/bin/env bash
# File transfer benchmark: MB/s of a file sent between two real clients on
# loopback (the built relay and hosts, Debian's Chromium) against raw sends of
# chunk-sized frames on a second data channel of the same peer connection,
# chat round trips during the transfer against chat round trips on an idle
# link, and the receiver's peak memory; all measured in the same run. It
# prints figures and ratios; a case it could not measure is one line saying
# why, and the script then exits non-zero.
#
#   bench/files/run.sh [BUILD_DIR]   (default: build beside this repository's root)
# Environment: BENCH_FILE_MIB=200   size of the file sent, in MiB
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
. "$root/bench/support/node-bench.sh"
run_node_bench files "${1:-$root/build}" "${BENCH_FILE_MIB:-200}"
