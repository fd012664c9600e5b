#!/usr/bin/env bash
# Prints the hardening flags the shipped programs and the cr-sqlite extension are built
# with, one kind per call: Debian's own (dpkg-buildflags with hardening=+all, which
# knows the distribution's compilers and architectures) without the optimisation and
# debug-information flags, which each build chooses itself. Debian 12's dpkg-buildflags
# predates stack clash and control-flow protection (Debian 13's adds both), so each is
# added when missing and the compiler accepts it for this machine: -fcf-protection
# exists on x86 only.
#
# _FORTIFY_SOURCE needs an optimising compiler (glibc warns otherwise), and none of
# these belong in a sanitizer build: AddressSanitizer checks what fortify would.
# PIE is the compiler's default on Debian; the CMake build asks for it explicitly.
#
# Usage: scripts/hardening-flags.sh cppflags|cflags|ldflags [COMPILER]
#   COMPILER (default $CC, or cc) is the one the cflags are probed with.
set -euo pipefail

kind=${1:-}
compiler=${2:-${CC:-cc}}
case "$kind" in
  cppflags) variable=CPPFLAGS ;;
  cflags) variable=CFLAGS ;;
  ldflags) variable=LDFLAGS ;;
  *)
    echo "usage: $0 cppflags|cflags|ldflags [COMPILER]" >&2
    exit 2
    ;;
esac

# reproducible=-all: its -ffile-prefix-map names this checkout's absolute path, which
# would keep ccache from sharing objects between clones; -Wdate-time is its other flag.
flags=$(DEB_BUILD_MAINT_OPTIONS="hardening=+all reproducible=-all" dpkg-buildflags --get "$variable")

kept=()
for flag in $flags; do
  case "$flag" in
    -g* | -O*) ;;
    *) kept+=("$flag") ;;
  esac
done

accepts() {
  "$compiler" -Werror "$1" -x c -c -o /dev/null - </dev/null >/dev/null 2>&1
}
if [ "$kind" = cflags ]; then
  for flag in -fstack-clash-protection -fcf-protection; do
    [[ " ${kept[*]} " == *" $flag "* ]] && continue
    if accepts "$flag"; then
      kept+=("$flag")
    fi
  done
fi
echo "${kept[*]}"
