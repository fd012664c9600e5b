#!/usr/bin/env bash
# End-to-end suites: real relay and host processes driven through Debian's
# Chromium, from apps/client/ui/e2e/*.e2e.ts.
set -euo pipefail
cd "$(dirname "$0")/../apps/client/ui"
npx vitest run --config e2e/vitest.config.ts
