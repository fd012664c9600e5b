#!/usr/bin/env bash
# Links on demand: one real client (relay, hosts and Debian's Chromium on
# loopback) with thousands of idle peers logged in to its relay, against the
# same client without them, in one run: links held (the cap is 64), the
# page's main-thread busy share at rest, the time a screen change takes, and
# a first message to a never-linked online peer against the time a link takes
# between two clients alone. It prints figures and ratios, and "not measured"
# with the reason for a case the machine could not do; it never fails a build.
#
#   bench/ondemand/run.sh [BUILD_DIR]
# Environment: BENCH_CROWD=10000   idle peers beside the three clients
#              BENCH_REST_S=10     seconds of each rest measurement
#
# Last figures (10,000 idle peers, the relay showing the page 4,999 of them;
# relay, crowd, hosts and Chromium on two cores of a machine running other
# builds and tests, with the virtualised sidebar): links held 3 (cap 64), at
# most 3 RTCPeerConnections at once; main-thread busy at rest 0.02 % alone and
# 0.02 % with the crowd once its list and map have settled (0.93x); settings
# opened or closed in 46 ms alone, 30 ms with the crowd (0.66x); a link to a
# never-linked online peer 571 ms with the crowd against 686 ms alone (0.83x);
# the first message to such a peer delivered in 874 ms (1.27x a link alone).
# Before the sidebar drew only the rows in view, the screen change took 378 ms
# with the crowd (8.1x).
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
. "$root/bench/support/node-bench.sh"
# The crowd runs as a process of its own, from the checkout (it needs the UI's `ws`).
export TARNWICK_IDLE_CROWD="$root/apps/client/ui/e2e/idle-crowd.mjs"
crowd="${BENCH_CROWD:-10000}"
# One address holds the whole crowd; it needs that many open files.
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((crowd + 1000)) ]; then
  ulimit -n $((crowd + 1000)) 2>/dev/null ||
    { echo "ondemand: not measured: open-file limit $(ulimit -n) is below what $crowd peers need"; exit 1; }
fi
run_node_bench ondemand "${1:-$root/build}" "$crowd"
