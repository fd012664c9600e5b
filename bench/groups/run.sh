#!/usr/bin/env bash
# Group fan-out benchmark: one group message to 50 members against 50 single
# direct messages, through the engine's send paths with the built program's
# core over its stdio bridge, measured in the same run. It prints both figures
# and their ratio (the goal is at most 2); what it could not measure is one
# line saying why, and the script then exits non-zero.
#
#   bench/groups/run.sh [BUILD_DIR]   (default: build beside this repository's root)
# Environment: BENCH_MEMBERS=50   members of the group (and direct messages)
#              BENCH_REPEATS=9    rounds measured (medians are printed)
# Needs node and the UI's node_modules (make deps).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
binary="$build/apps/client/tarnwick"
ui="$root/apps/client/ui"
[ -x "$binary" ] || { echo "groups: not measured: missing $binary: build the target tarnwick first"; exit 1; }
[ -x "$ui/node_modules/.bin/tsc" ] || { echo "groups: not measured: missing $ui/node_modules: run make deps first"; exit 1; }

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
# CommonJS output outside the UI package, so node resolves the engine's extensionless imports.
"$ui/node_modules/.bin/tsc" --outDir "$out" --rootDir "$root" --module commonjs --moduleResolution node \
  --target es2022 --lib es2022,dom --strict --skipLibCheck --types node --typeRoots "$ui/node_modules/@types" \
  "$root/bench/groups/fanout_bench.ts" || { echo "groups: not measured: the benchmark does not compile"; exit 1; }
node "$out/bench/groups/fanout_bench.js" "$binary" "${BENCH_MEMBERS:-50}" "${BENCH_REPEATS:-9}"
