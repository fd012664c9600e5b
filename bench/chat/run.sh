#!/usr/bin/env bash
# Chat benchmark: messages per second from sendChatMessage to "delivered"
# between two real clients on loopback (the built relay and host, Debian's
# Chromium), against raw round trips of the same size on the same peer
# connection, measured in the same run. It prints figures and ratios; a case
# it could not measure is one line saying why, and the script then exits non-
# zero.
#
#   bench/chat/run.sh [BUILD_DIR]   (default: build beside this repository's root)
# Environment: BENCH_MESSAGES=300   messages (and round trips) per measurement
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
. "$root/bench/support/node-bench.sh"
run_node_bench chat "${1:-$root/build}" "${BENCH_MESSAGES:-300}"
