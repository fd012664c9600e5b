#!/usr/bin/env bash
# Starts the program built by `make run`.
set -euo pipefail
cd "$(dirname "$0")/.."
exec ./build/apps/client/tarnwick "$@"
