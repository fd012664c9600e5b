#!/usr/bin/env bash
# Message-load benchmark: the conversation cache's start-up load through the
# built program's stdio bridge, and from the page in Debian's Chromium over
# the built host's WebSocket bridge, against a raw SELECT of the same rows.
# It builds nothing beyond compiling its own scripts; it prints figures and
# the ratios to the raw SELECT, measured in the same run.
#
#   bench/messages/run.sh [BUILD_DIR]   (default: build beside this repository's root)
# Environment: BENCH_ROWS=50000   messages stored and loaded
#              BENCH_REPEATS=7    loads measured (medians are printed)
#              BENCH_PAGE_WAIT_MS=300000  how long the page may take for all its loads
# Needs node, the UI's node_modules (make deps), the sqlite3 shell and
# /usr/bin/chromium; a part it could not measure is one line saying why, and
# the script then exits non-zero.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
binary="$build/apps/client/tarnwick"
ui="$root/apps/client/ui"
[ -x "$binary" ] || { echo "messages: not measured: missing $binary: build the target tarnwick first"; exit 1; }
[ -x "$ui/node_modules/.bin/tsc" ] || { echo "messages: not measured: missing $ui/node_modules: run make deps first"; exit 1; }

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
# CommonJS output outside the UI package, so node resolves the engine's extensionless imports.
"$ui/node_modules/.bin/tsc" --outDir "$out" --rootDir "$root" --module commonjs --moduleResolution node \
  --target es2022 --lib es2022,dom --strict --skipLibCheck --types node --typeRoots "$ui/node_modules/@types" \
  "$root/bench/messages/load_bench.ts" "$root/bench/messages/page_load.ts" ||
  { echo "messages: not measured: the benchmark does not compile"; exit 1; }
# The e2e support module (its Chromium flags) finds playwright-core among the UI's modules.
TARNWICK_ROOT="$root" NODE_PATH="$ui/node_modules" node "$out/bench/messages/load_bench.js" "$binary" "${BENCH_ROWS:-50000}" "${BENCH_REPEATS:-7}"
