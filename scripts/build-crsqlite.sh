#!/usr/bin/env bash
# Builds the cr-sqlite loadable extension from the @vlcn.io/crsqlite npm source
# package, fully offline, and installs it as
#   apps/client/extensions/crsqlite.so      (crsqlite.dylib on macOS)
#
# Usage: scripts/build-crsqlite.sh [--test] [--force]
#   --test   also run upstream's `make test` (C + Rust suites; about a minute
#            more, once per change of this script or its patches)
#   --force  rebuild even if the stamp says nothing changed
#
# Steps: fetch-crsqlite.sh unpacks the pristine package into
# .deps/crsqlite-0.16.3 (never modified here); it is copied to
# .deps/crsqlite-build/src, patched with scripts/crsqlite/*.patch, built with
# upstream's `make loadable`, checked with scripts/crsqlite/smoke-test.c
# (linked against the package's own SQLite 3.42.0 amalgamation, which is the
# SQLite our program compiles) and only then installed.
#
# Quick when nothing changed: .deps/crsqlite-build/stamp holds a hash of this
# script, the patches, the smoke test, the hardening flags (scripts/hardening-flags.sh,
# as the program's build has them) and the rustc version; when it matches,
# the script only re-copies the built library if the installed one is missing
# or differs.
#
# Offline: cargo runs with CARGO_HOME=.deps/crsqlite-build/cargo-home, whose
# config replaces crates.io with Debian's crate sources in
# /usr/share/cargo/registry (scripts/install-deps.sh installs the
# librust-*-dev packages and libclang-dev for bindgen) and sets net.offline.
# Nothing is written to ~/.cargo.
#
# Toolchain: the stable rustc from rustup in $HOME/.cargo/bin (prepended to
# PATH when present, since CI may run without it). Debian's rustc is too old:
# the patched source needs Rust 1.93 or later (Vec::into_raw_parts).
#
# Changes made to the pristine tree, in order:
#   - delete every Cargo.lock (they pin crates.io versions Debian lacks), every
#     rust-toolchain.toml (they pin nightly-2023-10-05, which rustup would try
#     to download) and the stale prebuilt rs/*/target folders shipped in the
#     package.
#   - 01-debian-crates.patch: lower the crate requirements to what Debian 12
#     ships: bytes 1.2 (was 1.5), num-traits 0.2.15 (was 0.2.17), num-derive
#     0.3 (was 0.4.1), bindgen 0.60 with default features off (was 0.68; the
#     defaults pull in clap/which/logging). bindgen 0.60 emits `::std::os::raw`
#     types unless told otherwise, so build.rs adds
#     `.ctypes_prefix("::core::ffi")` beside `.use_core()`.
#   - 02-stable-rust.patch: remove the nightly feature gates so stable rustc
#     builds it: `concat_idents` was unused; `vec_into_raw_parts` and
#     `error_in_core` are stable now; `core_intrinsics` only served
#     core::intrinsics::abort, which becomes libc's abort(); `lang_items`
#     only served the `eh_personality` lang item, which becomes an exported
#     `rust_eh_personality` symbol (the prebuilt core/alloc objects still
#     reference it even with panic = "abort"; it is never called).
#   - 03-main-c-string.patch: crsql_as_crr and crsql_commit_alter with one
#     argument passed the Rust literal "main" to C as a C string without a
#     terminating NUL, so the schema name ran into the following bytes and
#     crsql_as_crr('t') failed with "out of memory". Now "main\0".
#   - 04-null-slices.patch: value_text/value_blob/column_text/column_blob
#     called slice::from_raw_parts with the NULL pointer SQLite returns for a
#     NULL value or an empty blob. That is undefined behaviour (a debug build
#     aborts when merging such a change); they now use an empty slice when the
#     pointer is NULL or the length 0.
#   - 05-integration-check-offline.patch: only for upstream's `make test`
#     (--test). Its Rust test crate depends on cargo-valgrind (unused) and
#     libc-print, neither packaged in Debian: drop both and print with libc's
#     puts; and set panic = "abort" for it as for the other crates (without
#     the nightly lang item, unwinding no_std crates are rejected).
set -euo pipefail

version=0.16.3

run_test=0
force=0
for arg in "$@"; do
  case "$arg" in
    --test) run_test=1 ;;
    --force) force=1 ;;
    -h | --help)
      sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "build-crsqlite: unknown argument $arg" >&2
      exit 2
      ;;
  esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
here="$root/scripts"
patches_dir="$here/crsqlite"
deps="$root/.deps"
pristine="$deps/crsqlite-$version"
work="$deps/crsqlite-build"
src="$work/src"

case "$(uname -s)" in
  Darwin) ext=dylib ;;
  *) ext=so ;;
esac
out_dir="$root/apps/client/extensions"
out="$out_dir/crsqlite.$ext"

log() { echo "build-crsqlite: $*" >&2; }

# --- toolchain ---------------------------------------------------------------
if [ -x "$HOME/.cargo/bin/cargo" ]; then
  PATH="$HOME/.cargo/bin:$PATH"
  export PATH
fi
if command -v rustup >/dev/null 2>&1 && [ -z "${RUSTUP_TOOLCHAIN:-}" ]; then
  export RUSTUP_TOOLCHAIN=stable
fi
if ! command -v cargo >/dev/null 2>&1 || ! command -v rustc >/dev/null 2>&1; then
  log "cargo/rustc not found; install the stable toolchain with rustup (\$HOME/.cargo/bin)"
  exit 1
fi
rustc_version=$(rustc -vV)
rust_release=$(printf '%s\n' "$rustc_version" | sed -n 's/^release: \([0-9]*\.[0-9]*\).*/\1/p')
rust_major=${rust_release%%.*}
rust_minor=${rust_release#*.}
if [ -z "$rust_release" ] || [ "$rust_major" -lt 1 ] || { [ "$rust_major" -eq 1 ] && [ "$rust_minor" -lt 93 ]; }; then
  log "rustc $rust_release ($(command -v rustc)) is too old: need 1.93 or later (rustup's stable)"
  exit 1
fi

hash_cmd() {
  if command -v sha256sum >/dev/null 2>&1; then sha256sum; else shasum -a 256; fi
}

# --- hardening -----------------------------------------------------------------
# The distribution's hardening flags, as the program's own build has them (upstream's
# Makefile compiles the C half with gcc and links the library with the same command).
hardening="$(bash "$here/hardening-flags.sh" cppflags gcc) $(bash "$here/hardening-flags.sh" cflags gcc)"
hardening+=" $(bash "$here/hardening-flags.sh" ldflags gcc)"

# --- stamp -------------------------------------------------------------------
patches=("$patches_dir"/[0-9]*.patch)
stamp_hash=$(
  {
    echo "version $version"
    echo "hardening $hardening"
    printf '%s\n' "$rustc_version"
    for f in "$0" "${patches[@]}" "$patches_dir/smoke-test.c"; do
      echo "== ${f##*/}"
      cat "$f"
    done
  } | hash_cmd | cut -c1-64
)

mkdir -p "$deps"
# One build at a time (CMake and a developer may both call this).
if command -v flock >/dev/null 2>&1; then
  exec 9>"$deps/crsqlite-build.lock"
  flock 9
fi

bash "$here/fetch-crsqlite.sh"

built="$src/dist/crsqlite.$ext"

install_lib() {
  mkdir -p "$out_dir"
  if ! cmp -s "$built" "$out"; then
    cp "$built" "$out.tmp.$$"
    mv -f "$out.tmp.$$" "$out"
    log "installed $out"
  fi
}

run_upstream_test() {
  log "running upstream's make test"
  local t0=$SECONDS
  if ! make -C "$src" test CRSQLITE_COMMIT_SHA="$sha" >"$work/test.log" 2>&1; then
    tail -n 40 "$work/test.log" >&2
    log "upstream's make test failed (full log: $work/test.log)"
    exit 1
  fi
  echo "$stamp_hash" >"$work/test-stamp"
  log "upstream's make test passed in $((SECONDS - t0)) s"
}

export CARGO_HOME="$work/cargo-home"
sha="$version+tarnwick.${stamp_hash:0:12}" # what SELECT crsql_sha() returns

if [ "$force" -eq 0 ] && [ -f "$work/stamp" ] && [ "$(cat "$work/stamp")" = "$stamp_hash" ] && [ -f "$built" ]; then
  install_lib
  if [ "$run_test" -eq 1 ] && [ "$(cat "$work/test-stamp" 2>/dev/null)" != "$stamp_hash" ]; then
    run_upstream_test
  fi
  exit 0
fi

# --- fresh patched copy --------------------------------------------------------
start=$SECONDS
log "preparing $src"
rm -f "$work/stamp" "$work/test-stamp"
rm -rf "$src"
mkdir -p "$work"
cp -R "$pristine" "$src"
rm -f "$src/.unpacked"
find "$src/rs" \( -name Cargo.lock -o -name rust-toolchain.toml \) -type f -exec rm -f {} +
rm -rf "$src"/rs/*/target

for p in "${patches[@]}"; do
  if ! patch -d "$src" -p1 --forward --batch --no-backup-if-mismatch -s <"$p"; then
    log "patch ${p##*/} does not apply"
    exit 1
  fi
done

mkdir -p "$CARGO_HOME"
cat >"$CARGO_HOME/config.toml" <<'EOF'
# Written by scripts/build-crsqlite.sh: crates come from Debian's packaged
# sources only; never from the network.
[source.crates-io]
replace-with = "debian-packages"

[source.debian-packages]
directory = "/usr/share/cargo/registry"

[net]
offline = true
EOF

# --- build ---------------------------------------------------------------------
log "building (make loadable) with $(rustc -V)"
if ! make -C "$src" loadable CRSQLITE_COMMIT_SHA="$sha" SHARED_CFLAGS="$hardening" >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log" >&2
  log "build failed (full log: $work/build.log)"
  exit 1
fi

# --- smoke test against the package's SQLite 3.42.0 ------------------------------
smoke="$work/smoke"
mkdir -p "$smoke"
cc_cmd=${CC:-cc}
sqlite_obj="$smoke/sqlite3-$version.o" # the amalgamation is pinned with the package
if [ ! -f "$sqlite_obj" ]; then
  log "compiling the SQLite 3.42.0 amalgamation for the smoke test"
  "$cc_cmd" -O0 -c -DSQLITE_THREADSAFE=0 "$pristine/src/sqlite/sqlite3.c" -o "$sqlite_obj.tmp"
  mv "$sqlite_obj.tmp" "$sqlite_obj"
fi
"$cc_cmd" -O0 -g -Wall -I"$pristine/src/sqlite" "$patches_dir/smoke-test.c" "$sqlite_obj" \
  -o "$smoke/smoke-test" -lm -ldl -lpthread
if ! "$smoke/smoke-test" "$built" >&2; then
  log "smoke test failed; $out left unchanged"
  exit 1
fi

install_lib
echo "$stamp_hash" >"$work/stamp"
log "built in $((SECONDS - start)) s"

if [ "$run_test" -eq 1 ]; then
  run_upstream_test
fi
