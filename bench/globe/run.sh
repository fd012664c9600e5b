#!/usr/bin/env bash
# Globe benchmark: the landing view's frames in Debian's Chromium through the
# built host's own screens, with the network globe behind it resting, while it
# is dragged, and against the same page without a globe (settings open), all
# measured in the same run. It prints figures and ratios; a case it could not
# measure is one line saying why, and the script then exits non-zero.
#
#   bench/globe/run.sh [BUILD_DIR]   (default: build beside this repository's root)
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
. "$root/bench/support/node-bench.sh"
run_node_bench globe "${1:-$root/build}"
