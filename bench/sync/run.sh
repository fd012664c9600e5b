#!/usr/bin/env bash
# Sync benchmark: a fresh device of an identity catches up 20,000 messages
# from another device (the built relay and hosts, the real extension, Debian's
# Chromium), against applying the same change rows directly with
# db_apply_changes through the bridge of a fresh store, in the same run. It
# prints figures and the ratio (goal: at most 3); it never fails a build.
#
#   bench/sync/run.sh [BUILD_DIR]   (default: build beside this repository's root)
# Environment: BENCH_SYNC_MESSAGES=20000
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
ui="$root/apps/client/ui"
for binary in "$build/apps/client/tarnwick" "$build/apps/relay/tarnwick-relay"; do
  [ -x "$binary" ] || { echo "sync bench: missing $binary: build first (make build)"; exit 0; }
done
[ -x "$ui/node_modules/.bin/tsc" ] || { echo "sync bench: missing $ui/node_modules: run make deps first"; exit 0; }
[ -x /usr/bin/chromium ] || { echo "sync bench: missing /usr/bin/chromium"; exit 0; }
[ -f "$root/apps/client/extensions/crsqlite.so" ] || { echo "sync bench: missing the extension: make extension"; exit 0; }
command -v sqlite3 >/dev/null || { echo "sync bench: missing sqlite3"; exit 0; }

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
"$ui/node_modules/.bin/tsc" -p "$root/bench/sync/tsconfig.json" --outDir "$out" || { echo "sync bench: does not compile"; exit 0; }
mkdir -p "$out/build/apps"
ln -s "$build/apps/client" "$out/build/apps/client"
ln -s "$build/apps/relay" "$out/build/apps/relay"
TARNWICK_ROOT="$out" TARNWICK_EXTENSION="$root/apps/client/extensions/crsqlite.so" NODE_PATH="$ui/node_modules" \
  node "$out/bench/sync/sync_bench.js" "${BENCH_SYNC_MESSAGES:-20000}" || true
