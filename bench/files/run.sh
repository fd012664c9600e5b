#!/usr/bin/env bash
# File transfer benchmark: MB/s of a file sent between two real clients on
# loopback (the built relay and hosts, Debian's Chromium) against raw sends of
# chunk-sized frames on a second data channel of the same peer connection,
# chat round trips during the transfer against chat round trips on an idle
# link, and the receiver's peak memory; all measured in the same run. It
# prints figures and ratios; it never fails a build.
#
#   bench/files/run.sh [BUILD_DIR]   (default: build beside this repository's root)
# Environment: BENCH_FILE_MIB=200   size of the file sent, in MiB
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
ui="$root/apps/client/ui"
for binary in "$build/apps/client/tarnwick" "$build/apps/relay/tarnwick-relay"; do
  [ -x "$binary" ] || { echo "files bench: missing $binary: build first (make build)"; exit 0; }
done
[ -x "$ui/node_modules/.bin/tsc" ] || { echo "files bench: missing $ui/node_modules: run make deps first"; exit 0; }
[ -x /usr/bin/chromium ] || { echo "files bench: missing /usr/bin/chromium"; exit 0; }

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
"$ui/node_modules/.bin/tsc" -p "$root/bench/files/tsconfig.json" --outDir "$out" || { echo "files bench: does not compile"; exit 0; }
mkdir -p "$out/build/apps"
ln -s "$build/apps/client" "$out/build/apps/client"
ln -s "$build/apps/relay" "$out/build/apps/relay"
TARNWICK_ROOT="$out" NODE_PATH="$ui/node_modules" node "$out/bench/files/files_bench.js" "${BENCH_FILE_MIB:-200}" || true
