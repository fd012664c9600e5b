#!/usr/bin/env bash
# What `make test` runs: every stage in order, each timed; the times are printed at the
# end, also when a stage fails (the failing stage is the last one listed).
#
# A test stage that has passed on exactly this source tree (every tracked and untracked,
# not ignored, file; the same compilers, Node and Chromium) is not run again: its pass is
# remembered under build/test-passes/. The install and build stages always run, and are
# quick when nothing changed. RETEST=1 runs every stage; so does a clean clone, as CI uses.
set -uo pipefail
cd "$(dirname "$0")/.."

# The fuzzers run briefly here (FUZZ_SECONDS each); longer runs: make fuzz FUZZ_SECONDS=600.
export FUZZ_SECONDS="${FUZZ_SECONDS:-15}"
# The C++ suites run once, in the sanitizer build (test-asan): a second run in the
# optimised build (make test-native) would compile every test program again for the
# same cases, without the sanitizers' checks.
stages=(deps lint build commands-check build-asan test-asan fuzz test-ui test-e2e test-package)
test_stages=" lint commands-check test-asan fuzz test-ui test-e2e test-package "
passes=build/test-passes

# The tree as git would commit it now, staged in a throwaway index so that the real
# one is untouched, plus the tools the suites run with.
fingerprint() {
  local index written
  index="$(mktemp)" || return 1
  cp "$(git rev-parse --git-path index)" "$index" 2>/dev/null || true
  written="$(GIT_INDEX_FILE="$index" git add -A . && GIT_INDEX_FILE="$index" git write-tree)"
  local status=$?
  rm -f "$index"
  [ $status -eq 0 ] || return 1
  {
    echo "$written"
    for tool in c++ clang++ node chromium; do
      command -v "$tool" >/dev/null && "$tool" --version 2>/dev/null | head -n 1
    done
    echo "FUZZ_SECONDS=$FUZZ_SECONDS CI=${CI:+set} TARNWICK_PACKAGE_INSTALL_TEST=${TARNWICK_PACKAGE_INSTALL_TEST:-}"
  } | sha256sum | cut -d' ' -f1
}

tree=""
[ "${RETEST:-0}" = 1 ] || tree="$(fingerprint)" || tree=""

declare -a rows=()
status=0
started=$SECONDS
for stage in "${stages[@]}"; do
  t0=$SECONDS
  if [ -n "$tree" ] && [[ "$test_stages" == *" $stage "* ]] && [ "$(cat "$passes/$stage" 2>/dev/null)" = "$tree" ]; then
    echo "make test: $stage passed on this same tree before; not run again (RETEST=1 runs it)"
    rows+=("$(printf '%-14s %5s   passed before, unchanged' "$stage" -)")
    continue
  fi
  make --no-print-directory "$stage"
  status=$?
  rows+=("$(printf '%-14s %5ds%s' "$stage" $((SECONDS - t0)) "$([ $status -eq 0 ] || echo '  FAILED')")")
  [ $status -eq 0 ] || break
  if [ -n "$tree" ] && [[ "$test_stages" == *" $stage "* ]]; then
    mkdir -p "$passes" && echo "$tree" >"$passes/$stage"
  fi
done

echo
echo "make test: stage times"
printf '  %s\n' "${rows[@]}"
printf '  %-14s %5ds\n' total $((SECONDS - started))
if [ $status -eq 0 ]; then
  echo "make test: every suite passed"
fi
exit $status
