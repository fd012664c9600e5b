#!/usr/bin/env bash
# Link set-up benchmark: time from offer to the first usable frame on a real
# WebRTC connection on loopback (Debian's Chromium), with the link proof that
# opens every link now, against the key exchange of earlier versions and the
# bare data-channel open, all measured in the same run. It prints figures and
# ratios; it never fails a build.
#
#   bench/link/run.sh
# Environment: BENCH_LINKS=40   connections per path
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
ui="$root/apps/client/ui"
[ -x "$ui/node_modules/.bin/tsc" ] || { echo "link bench: missing $ui/node_modules: run make deps first"; exit 0; }
[ -x /usr/bin/chromium ] || { echo "link bench: missing /usr/bin/chromium"; exit 0; }
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
"$ui/node_modules/.bin/tsc" -p "$root/bench/link/tsconfig.json" --outDir "$out" || { echo "link bench: does not compile"; exit 0; }
NODE_PATH="$ui/node_modules" node "$out/bench/link/link_bench.js" "${BENCH_LINKS:-40}" || echo "link bench: exited with $?"
