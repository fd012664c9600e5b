#!/usr/bin/env bash
# Sync benchmark: a fresh device of an identity catches up 20,000 messages
# from another device (the built relay and hosts, the real extension, Debian's
# Chromium), against applying the same change rows directly with
# db_apply_changes through the bridge of a fresh store, in the same run. It
# prints figures and the ratio (goal: at most 3); a case it could not measure
# is one line saying why, and the script then exits non-zero.
#
#   bench/sync/run.sh [BUILD_DIR]   (default: build beside this repository's root)
# Environment: BENCH_SYNC_MESSAGES=20000
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
[ -f "$root/apps/client/extensions/crsqlite.so" ] || { echo "sync: not measured: missing the extension (make extension)"; exit 1; }
command -v sqlite3 >/dev/null || { echo "sync: not measured: missing the sqlite3 shell (make deps)"; exit 1; }
. "$root/bench/support/node-bench.sh"
TARNWICK_EXTENSION="$root/apps/client/extensions/crsqlite.so" run_node_bench sync "${1:-$root/build}" "${BENCH_SYNC_MESSAGES:-20000}"
