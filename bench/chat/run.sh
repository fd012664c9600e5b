#!/usr/bin/env bash
# Chat benchmark: messages per second from sendChatMessage to "delivered"
# between two real clients on loopback (the built relay and host, Debian's
# Chromium), against raw round trips of the same size on the same peer
# connection, measured in the same run. It prints figures and ratios; it
# never fails a build.
#
#   bench/chat/run.sh [BUILD_DIR]   (default: build beside this repository's root)
# Environment: BENCH_MESSAGES=300   messages (and round trips) per measurement
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
ui="$root/apps/client/ui"
for binary in "$build/apps/client/tarnwick" "$build/apps/relay/tarnwick-relay"; do
  [ -x "$binary" ] || { echo "chat bench: missing $binary: build first (make build)"; exit 0; }
done
[ -x "$ui/node_modules/.bin/tsc" ] || { echo "chat bench: missing $ui/node_modules: run make deps first"; exit 0; }
[ -x /usr/bin/chromium ] || { echo "chat bench: missing /usr/bin/chromium"; exit 0; }

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
# CommonJS output outside the UI package (tsconfig.json beside this script), so node
# resolves the harness's extensionless imports.
"$ui/node_modules/.bin/tsc" -p "$root/bench/chat/tsconfig.json" --outDir "$out" || { echo "chat bench: does not compile"; exit 0; }
# The harness finds the binaries under the checkout it is told; node finds playwright-core in the UI's modules.
mkdir -p "$out/build/apps"
ln -s "$build/apps/client" "$out/build/apps/client"
ln -s "$build/apps/relay" "$out/build/apps/relay"
TARNWICK_ROOT="$out" NODE_PATH="$ui/node_modules" node "$out/bench/chat/chat_bench.js" "${BENCH_MESSAGES:-300}" || true
