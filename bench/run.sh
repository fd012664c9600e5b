#!/usr/bin/env bash
# Runs every benchmark (bench/*/run.sh) against the built programs and prints
# their figures. A benchmark that could not measure a case says why on a line
# of its own and exits non-zero; the others still run, the last lines list
# which benchmarks measured everything and which did not, and this script
# then exits non-zero. The figures themselves never fail anything.
#
#   bench/run.sh [BUILD_DIR]   (default: build beside this repository's root)
# Environment: BENCH_ONLY="calls chat"   run only these benchmarks
#              BENCH_LIMIT_S=3600        the longest one benchmark may take; one
#                                        still running then is stopped and
#                                        counted as not measured, and so is one
#                                        that leaves processes running
set -uo pipefail
cd "$(dirname "$0")/.."
limit="${BENCH_LIMIT_S:-3600}"
measured=() missed=() group=
# Stopping this script stops the benchmark running, which has a group of its own.
trap '[ -n "$group" ] && kill -TERM -- "-$group" 2>/dev/null; exit 130' INT TERM
for script in bench/*/run.sh; do
  name="${script#bench/}"
  name="${name%/run.sh}"
  if [ -n "${BENCH_ONLY:-}" ] && [[ " $BENCH_ONLY " != *" $name "* ]]; then continue; fi
  echo "== bench/$name"
  # timeout gives the benchmark a process group of its own (its id is the
  # group's) and stops it when the limit passes.
  timeout --kill-after=30 "$limit" bash "$script" "$@" &
  group=$!
  wait "$group"
  status=$?
  [ $status -eq 124 ] && echo "$name: not measured: still running after $limit s (BENCH_LIMIT_S), stopped"
  # Whatever of the group outlives the benchmark (a relay or host it did not
  # stop) would weigh on the next one's figures: it is stopped here, and the
  # benchmark counts as not measured.
  for _ in $(seq 1 20); do pgrep -g "$group" >/dev/null || break; sleep 0.5; done
  if pgrep -g "$group" >/dev/null; then
    echo "$name: left $(pgrep -g "$group" | wc -l) processes running; stopped"
    kill -TERM -- "-$group" 2>/dev/null
    for _ in $(seq 1 20); do pgrep -g "$group" >/dev/null || break; sleep 0.5; done
    kill -KILL -- "-$group" 2>/dev/null
    [ $status -eq 0 ] && status=1
  fi
  if [ $status -eq 0 ]; then
    measured+=("$name")
  else
    missed+=("$name (exit $status)")
  fi
done
echo "== benchmarks that measured every case: ${measured[*]:-none}"
if [ ${#missed[@]} -gt 0 ]; then
  echo "== benchmarks with a case not measured: ${missed[*]}"
  exit 1
fi
