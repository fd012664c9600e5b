#!/usr/bin/env bash
# Writes the UI layer's command names and argument types,
# apps/client/ui/engine/core/commands.generated.ts, from the core's own catalogue
# (`tarnwick --catalogue`), so that the two sides cannot drift apart.
#
# Usage: scripts/gen-commands.sh [--check] [PROGRAM]
#   PROGRAM  the built program (default: build/apps/client/tarnwick, as `make build` makes it)
#   --check  also fail when the checked-in file differed from what the program says
# `make commands` runs it after a build; `make commands-check` is the check `make test` runs.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
program="${1:-build/apps/client/tarnwick}"
target=apps/client/ui/engine/core/commands.generated.ts

if [ ! -x "$program" ]; then
  echo "gen-commands: $program is not built (make build)" >&2
  exit 1
fi

generated="$(mktemp)"
trap 'rm -f "$generated"' EXIT
"$program" --catalogue | node scripts/gen-commands.mjs >"$generated"
# Formatted as the rest of the UI, so that `make lint` finds nothing to change in it.
(cd apps/client/ui && npx prettier --log-level warn --stdin-filepath engine/core/commands.generated.ts) \
  <"$generated" >"$target"
echo "gen-commands: wrote $target"

if [ $check = 1 ] && ! git diff --exit-code -- "$target"; then
  echo "gen-commands: $target was stale; commit the regenerated file" >&2
  exit 1
fi
