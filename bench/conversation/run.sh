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
build="${1:-$root/build}"
ui="$root/apps/client/ui"
for binary in "$build/apps/client/tarnwick" "$build/apps/relay/tarnwick-relay"; do
  [ -x "$binary" ] || { echo "conversation bench: missing $binary: build first (make build)"; exit 0; }
done
[ -x "$ui/node_modules/.bin/tsc" ] || { echo "conversation bench: missing $ui/node_modules: run make deps first"; exit 0; }
[ -x /usr/bin/chromium ] || { echo "conversation bench: missing /usr/bin/chromium"; exit 0; }
command -v sqlite3 >/dev/null || { echo "conversation bench: missing the sqlite3 shell (it stores the conversations)"; exit 0; }

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
# CommonJS output outside the UI package (tsconfig.json beside this script), so node
# resolves the harness's extensionless imports.
"$ui/node_modules/.bin/tsc" -p "$root/bench/conversation/tsconfig.json" --outDir "$out" || { echo "conversation bench: does not compile"; exit 0; }
# The harness finds the binaries under the checkout it is told; node finds playwright-core in the UI's modules.
mkdir -p "$out/build/apps"
ln -s "$build/apps/client" "$out/build/apps/client"
ln -s "$build/apps/relay" "$out/build/apps/relay"
TARNWICK_ROOT="$out" NODE_PATH="$ui/node_modules" node "$out/bench/conversation/conversation_bench.js" "${BENCH_CONVERSATION:-50000}" || true
