# Sourced by the benchmarks that drive real clients from Node (the built relay
# and host, Debian's Chromium through playwright-core):
#
#   run_node_bench NAME BUILD_DIR [ARGS...]
#
# checks that the programs, the UI's modules and Chromium are there, compiles
# bench/NAME (its tsconfig.json) to CommonJS in a temporary folder, outside
# the UI package, so that node resolves the harness's extensionless imports,
# and runs bench/NAME/NAME_bench.js with ARGS. The harness finds the binaries
# under the checkout named by TARNWICK_ROOT; node finds playwright-core in the
# UI's modules. A missing piece, or a case the benchmark could not measure, is
# one line saying why, and the function returns non-zero.
run_node_bench() {
  local name=$1 build=$2
  shift 2
  local root ui out binary status
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  ui="$root/apps/client/ui"
  # The harness links to the programs from a temporary folder: the path must not be relative.
  [ -d "$build" ] && build="$(cd "$build" && pwd)"
  for binary in "$build/apps/client/tarnwick" "$build/apps/relay/tarnwick-relay"; do
    [ -x "$binary" ] || { echo "$name: not measured: missing $binary: build first (make build)"; return 1; }
  done
  [ -x "$ui/node_modules/.bin/tsc" ] || { echo "$name: not measured: missing $ui/node_modules: run make deps first"; return 1; }
  [ -x /usr/bin/chromium ] || { echo "$name: not measured: missing /usr/bin/chromium (make deps)"; return 1; }

  out="$(mktemp -d)"
  if ! "$ui/node_modules/.bin/tsc" -p "$root/bench/$name/tsconfig.json" --outDir "$out"; then
    echo "$name: not measured: the benchmark does not compile"
    rm -rf "$out"
    return 1
  fi
  mkdir -p "$out/build/apps"
  ln -s "$build/apps/client" "$out/build/apps/client"
  ln -s "$build/apps/relay" "$out/build/apps/relay"
  TARNWICK_ROOT="$out" NODE_PATH="$ui/node_modules" node "$out/bench/$name/${name}_bench.js" "$@"
  status=$?
  # The benchmark printed what it could not measure; a crash may not have.
  [ $status -eq 0 ] || echo "$name: node exited with $status"
  rm -rf "$out"
  return $status
}
