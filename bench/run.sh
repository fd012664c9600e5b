#!/usr/bin/env bash
# Runs every benchmark (bench/*/run.sh) against the built programs and prints
# their figures. Benchmarks measure; they never fail a build.
set -uo pipefail
cd "$(dirname "$0")/.."
for script in bench/*/run.sh; do
  echo "== ${script%/run.sh}"
  bash "$script"
done
