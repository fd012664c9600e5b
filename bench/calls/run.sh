#!/usr/bin/env bash
# Calls benchmark: time from answering a video call to the first decoded
# frame of the other side's camera, between two real clients on loopback (the
# built relay and host, Debian's Chromium with its fake camera), next to the
# time a fresh peer connection's data channel takes to open on the same
# machine in the same run. It prints figures and ratios; it never fails a
# build.
#
#   bench/calls/run.sh [BUILD_DIR]   (default: build beside this repository's root)
# Environment: BENCH_CALLS=10   calls (and data channel openings) measured
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
ui="$root/apps/client/ui"
for binary in "$build/apps/client/tarnwick" "$build/apps/relay/tarnwick-relay"; do
  [ -x "$binary" ] || { echo "calls bench: missing $binary: build first (make build)"; exit 0; }
done
[ -x "$ui/node_modules/.bin/tsc" ] || { echo "calls bench: missing $ui/node_modules: run make deps first"; exit 0; }
[ -x /usr/bin/chromium ] || { echo "calls bench: missing /usr/bin/chromium"; exit 0; }

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
# CommonJS output outside the UI package (tsconfig.json beside this script), so node
# resolves the harness's extensionless imports.
"$ui/node_modules/.bin/tsc" -p "$root/bench/calls/tsconfig.json" --outDir "$out" || { echo "calls bench: does not compile"; exit 0; }
# The harness finds the binaries under the checkout it is told; node finds playwright-core in the UI's modules.
mkdir -p "$out/build/apps"
ln -s "$build/apps/client" "$out/build/apps/client"
ln -s "$build/apps/relay" "$out/build/apps/relay"
TARNWICK_ROOT="$out" NODE_PATH="$ui/node_modules" node "$out/bench/calls/calls_bench.js" "${BENCH_CALLS:-10}" || true
