#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in the sanitizer build (clang, ASan and UBSan,
# libFuzzer's coverage in every library; `make build-asan` sets it up) and runs each
# for SECONDS (default 20) on a copy of its seed corpus, after replaying every saved
# regression input of fuzz/regressions/<target>/.
# Fails when a target crashes, leaks, hangs or trips a sanitizer; the input
# that did it is kept under <build>/artifacts/<target>/. Once the fault is
# fixed, copy that input to fuzz/regressions/<target>/ so that every later run
# replays it.
#
#   scripts/fuzz.sh [SECONDS]       FUZZ_TARGETS="a b" limits the targets run;
#                                   FUZZ_BUILD is the build folder (default build-asan)
set -euo pipefail

seconds="${1:-20}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD:-$root/build-asan}"
build="$(cd "$build" 2>/dev/null && pwd)" || { echo "fuzz: no build folder ${FUZZ_BUILD:-build-asan}: run make build-asan" >&2; exit 1; }
jobs="${JOBS:-$(nproc)}"

grep -q '^TARNWICK_FUZZ:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null ||
  { echo "fuzz: $build is not configured with -DTARNWICK_FUZZ=ON (make build-asan sets it up)" >&2; exit 1; }
cmake --build "$build" --target fuzz_targets -j"$jobs"

if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for source in "$root"/fuzz/*_fuzz.cc; do targets+=("$(basename "$source" .cc)"); done
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-fuzz.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# One target: its regression inputs, then SECONDS of fuzzing. What it has to say
# goes to $work/<target>.report; the status tells whether it passed.
run_target() {
  local target="$1" binary="$build/fuzz/$1" log="$work/$1.log"
  local regressions=() input corpus artifacts start runs
  if [ -d "$root/fuzz/regressions/$target" ]; then
    while IFS= read -r -d '' input; do regressions+=("$input"); done \
      < <(find "$root/fuzz/regressions/$target" -type f -print0 | sort -z)
  fi
  if [ ${#regressions[@]} -gt 0 ] && ! "$binary" "${regressions[@]}" >"$log" 2>&1; then
    echo "fuzz: $target: a regression input fails again"
    tail -n 40 "$log"
    return 1
  fi

  corpus="$work/corpus-$target"
  artifacts="$build/artifacts/$target"
  mkdir -p "$corpus" "$artifacts"
  cp -R "$root/fuzz/corpus/$target/." "$corpus/"
  start=$SECONDS
  if "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1; then
    runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')"
    echo "fuzz: $target: ${#regressions[@]} regression inputs replayed, $runs runs in $((SECONDS - start)) s, no fault"
  else
    echo "fuzz: $target: FAILED; the input is in $artifacts/"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$log" | head -n 5 || true
    tail -n 60 "$log"
    return 1
  fi
}

# The targets run side by side, as many at once as there are cores; their reports
# are printed in the order of the targets.
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  (
    status=0
    run_target "$target" >"$work/$target.report" 2>&1 || status=$?
    echo "$status" >"$work/$target.status"
  ) &
done
wait
failed=()
for target in "${targets[@]}"; do
  cat "$work/$target.report"
  [ "$(cat "$work/$target.status" 2>/dev/null)" = 0 ] || failed+=("$target")
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: every target passed"
