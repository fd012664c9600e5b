#!/usr/bin/env bash
# Conversation view benchmark: a conversation of BENCH_CONVERSATION messages
# (default 50000) opened and scrolled in Debian's Chromium through the built
# host's own screens, against an idle page, a one-message and a 200-message
# conversation measured in the same run. It prints figures and ratios; it
# never fails a build.
#
#   bench/conversation/run.sh [BUILD_DIR]   (default: build beside this repository's root)
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
command -v sqlite3 >/dev/null || { echo "conversation bench: missing the sqlite3 shell (it stores the conversations)"; exit 0; }
. "$root/bench/support/node-bench.sh"
run_node_bench conversation "${1:-$root/build}" "${BENCH_CONVERSATION:-50000}"
