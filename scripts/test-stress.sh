#!/usr/bin/env bash
# What `make test-stress` runs once the sanitizer build is up to date: the suites again and
# again, on every core and then on two, to find the tests that pass on one machine and fail
# on a faster or a slower one. Each pass is timed; the first that fails ends the run and is
# named.
#
#   1. the C++ suites under the sanitizers, ctest -j<cores>, each test up to three times
#   2. the same pinned to two cores, ctest -j2, each test up to three times
#   3. the UI's Vitest suites, three runs
#
# The Makefile hands over the ctest command line of `make test-asan` (CTEST) with the
# sanitizers' options in the environment, so that both run the same tests the same way.
set -uo pipefail
cd "$(dirname "$0")/.."

if [ -z "${CTEST:-}" ]; then
  echo "test-stress: run it as make test-stress" >&2
  exit 2
fi
read -r -a ctest <<<"$CTEST"
cores="$(nproc)"

# The first two CPUs this process may run on (0 and 1 on most machines; a container may
# be given others).
two_cpus() {
  awk '/^Cpus_allowed_list:/ {
    n = split($2, parts, ",")
    for (i = 1; i <= n && found < 2; i++) {
      m = split(parts[i], r, "-")
      last = m == 2 ? r[2] : r[1]
      for (c = r[1]; c <= last && found < 2; c++) out = out (found++ ? "," : "") c
    }
    print out
  }' /proc/self/status
}

declare -a rows=()
started=$SECONDS
report() {
  echo
  echo "make test-stress: pass times"
  printf '  %s\n' "${rows[@]}"
  printf '  %-58s %6ds\n' total $((SECONDS - started))
}

pass() {
  local name="$1"
  shift
  echo
  echo "== make test-stress: $name"
  local t0=$SECONDS
  "$@"
  local status=$?
  rows+=("$(printf '%-58s %6ds%s' "$name" $((SECONDS - t0)) "$([ $status -eq 0 ] || echo '  FAILED')")")
  if [ $status -ne 0 ]; then
    report
    echo "make test-stress: FAILED in the pass \"$name\" (exit status $status)"
    exit $status
  fi
}

pass "C++ suites, ctest -j$cores, each test up to 3 times" "${ctest[@]}" -j"$cores" --repeat until-fail:3
cpus="$(two_cpus)"
pass "C++ suites on CPUs $cpus, ctest -j2, each up to 3 times" taskset -c "$cpus" "${ctest[@]}" -j2 --repeat until-fail:3
for run in 1 2 3; do
  pass "Vitest suites, run $run of 3" bash -c 'cd apps/client/ui && npx vitest run'
done
report
echo "make test-stress: every pass passed"
