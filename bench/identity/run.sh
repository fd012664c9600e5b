#!/usr/bin/env bash
# Identity and cryptography benchmark: runs the built program (it builds
# nothing) and prints its figures and ratios.
#
#   bench/identity/run.sh [BUILD_DIR]     (default: build beside this repository's root)
# Environment: BENCH_DERIVATIONS=10   Argon2id runs of each kind
#              BENCH_SECONDS=3        seconds of each round-trip phase
#              BENCH_PLAINTEXT=200    plaintext bytes per message
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
bench_bin="$build/bench/identity/identity_bench"
[ -x "$bench_bin" ] || { echo "identity: not measured: missing $bench_bin: build the targets tarnwick identity_bench first"; exit 1; }
exec "$bench_bin" "${BENCH_DERIVATIONS:-10}" "${BENCH_SECONDS:-3}" "${BENCH_PLAINTEXT:-200}"
