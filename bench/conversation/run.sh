#!/usr/bin/env bash
# Conversation view benchmark: a conversation of BENCH_CONVERSATION messages
# (default 50000) opened and scrolled in Debian's Chromium through the built
# host's own screens, against an idle page, a one-message and a 200-message
# conversation measured in the same run. It prints figures and ratios; a case
# it could not measure is one line saying why, and the script then exits non-
# zero.
#
#   bench/conversation/run.sh [BUILD_DIR]   (default: build beside this repository's root)
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
command -v sqlite3 >/dev/null || { echo "conversation: not measured: missing the sqlite3 shell (it stores the conversations; make deps)"; exit 1; }
. "$root/bench/support/node-bench.sh"
run_node_bench conversation "${1:-$root/build}" "${BENCH_CONVERSATION:-50000}"
