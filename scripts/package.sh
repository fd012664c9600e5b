#!/usr/bin/env bash
# Builds the Debian packages tarnwick and tarnwick-relay from what `make build`
# built (debian/rules compiles nothing), into build/packages/, and checks them:
# lintian, desktop-file-validate, appstreamcli, and hardening-check on every
# binary they install.
#
# Usage: scripts/package.sh          (run by `make package`, after the build)
set -euo pipefail
cd "$(dirname "$0")/.."

version=$(sed -n 's/^project(tarnwick VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
packaged=$(dpkg-parsechangelog -S Version)
if [ "$version" != "$packaged" ]; then
  echo "package.sh: debian/changelog names $packaged but the program is $version; add a changelog entry" >&2
  exit 1
fi
if ! grep -q "<release version=\"$version\"" packaging/net.tarnwick.Tarnwick.metainfo.xml; then
  echo "package.sh: the metainfo file has no <release> for $version" >&2
  exit 1
fi

dpkg-checkbuilddeps
# What debian/rules leaves in debian/ is not part of the tree.
remove_leftovers() {
  rm -rf debian/tarnwick debian/tarnwick-relay debian/.debhelper debian/files debian/*.substvars \
    debian/*.debhelper debian/*.debhelper.log debian/debhelper-build-stamp
}
remove_leftovers
rm -rf build/packages
mkdir -p build/packages
root=""
[ "$(id -u)" -eq 0 ] || root="fakeroot"
if ! $root debian/rules binary > build/packages/build.log 2>&1; then
  cat build/packages/build.log >&2
  remove_leftovers
  exit 1
fi
remove_leftovers

desktop-file-validate packaging/net.tarnwick.Tarnwick.desktop
appstreamcli validate --no-net --explain packaging/net.tarnwick.Tarnwick.metainfo.xml
# Every tag lintian still raises is explained in debian/*.lintian-overrides.
lintian --fail-on error,warning --display-info build/packages/*.deb

# Every binary the packages install is built hardened (cmake/hardening.cmake, and the
# flags scripts/build-crsqlite.sh passes): PIE, the stack protector, fortified libc
# calls, read-only relocations, immediate binding. The code is compiled with
# -fcf-protection too, but Debian 12's C start files (glibc's Scrt1.o, crti.o) carry no
# CET note, so no program linked with them is marked, and that is not checked. The
# cr-sqlite library has no call that _FORTIFY_SOURCE could check: its C half passes the
# string functions no buffer of a size the compiler knows, and its Rust half calls
# memcpy and memset as the compiler emits them, which fortify never rewrites.
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
for deb in build/packages/*.deb; do
  dpkg-deb -x "$deb" "$unpacked"
done
expected=(/usr/bin/tarnwick-relay /usr/lib/tarnwick/tarnwick /usr/lib/tarnwick/extensions/crsqlite.so)
checked=()
unhardened=0
while IFS= read -r -d '' file; do
  readelf -h "$file" >/dev/null 2>&1 || continue
  path=${file#"$unpacked"}
  waived=()
  [ "$path" = /usr/lib/tarnwick/extensions/crsqlite.so ] && waived=(--nofortify)
  hardening-check --nocfprotection "${waived[@]}" "$file" | sed "s|^$unpacked||" || unhardened=1
  checked+=("$path")
done < <(find "$unpacked" -type f -print0 | sort -z)
for path in "${expected[@]}"; do
  [[ " ${checked[*]} " == *" $path "* ]] || { echo "package.sh: the packages hold no $path" >&2; unhardened=1; }
done
if [ "$unhardened" -ne 0 ]; then
  echo "package.sh: a packaged binary is not hardened (above)" >&2
  exit 1
fi

# The relay's sandbox: systemd's own rating of the unit (when systemd is here).
if command -v systemd-analyze >/dev/null; then
  systemd-analyze security --offline=yes --threshold=25 debian/tarnwick-relay.service | tail -n 1
fi
ls -l build/packages/*.deb
