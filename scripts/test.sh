#!/usr/bin/env bash
# What `make test` runs: every stage in order, each timed; the times are printed at the
# end, also when a stage fails (the failing stage is the last one listed).
set -uo pipefail
cd "$(dirname "$0")/.."

# The fuzzers run briefly here (FUZZ_SECONDS each); longer runs: make fuzz FUZZ_SECONDS=600.
export FUZZ_SECONDS="${FUZZ_SECONDS:-15}"
stages=(deps format-check build build-asan test-native test-asan fuzz test-ui test-e2e test-package)
declare -a rows=()
status=0
started=$SECONDS
for stage in "${stages[@]}"; do
  t0=$SECONDS
  make --no-print-directory "$stage"
  status=$?
  rows+=("$(printf '%-14s %5ds%s' "$stage" $((SECONDS - t0)) "$([ $status -eq 0 ] || echo '  FAILED')")")
  [ $status -eq 0 ] || break
done

echo
echo "make test: stage times"
printf '  %s\n' "${rows[@]}"
printf '  %-14s %5ds\n' total $((SECONDS - started))
if [ $status -eq 0 ]; then
  echo "make test: every suite passed"
fi
exit $status
