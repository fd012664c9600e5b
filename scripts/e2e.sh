#!/usr/bin/env bash
# End-to-end suites: real relay and host processes driven through Debian's
# Chromium. Each suite is a script under apps/client/ui/e2e/.
set -euo pipefail
cd "$(dirname "$0")/../apps/client/ui"
shopt -s nullglob
suites=(e2e/*.e2e.ts)
if [ ${#suites[@]} -eq 0 ]; then
  echo "e2e: no suites yet"
  exit 0
fi
npx vitest run --config e2e/vitest.config.ts
