#!/usr/bin/env bash
# Fetches the cr-sqlite source package (which also carries the SQLite 3.42.0
# amalgamation the store is compiled from) into .deps/, checks its integrity
# against the pinned hash and unpacks it. `npm pack` runs no install scripts:
# the package's own script would try to download a prebuilt binary.
set -euo pipefail

version=0.16.3
integrity='sha512-1rKylRr2LyW5kwh/a6ZFmvt7kFK+aKLGkz9+O1w9EFVdH11SMUg6MfvxTfoczKCyb3/E5qvdOk2NDW/Zin6OjQ=='

root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/.deps"
dest="$deps/crsqlite-$version"
tarball="$deps/vlcn.io-crsqlite-$version.tgz"

if [ -f "$dest/.unpacked" ]; then
  exit 0
fi

mkdir -p "$deps"
if [ ! -f "$tarball" ]; then
  (cd "$deps" && npm pack --silent "@vlcn.io/crsqlite@$version" >/dev/null)
fi

actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
if [ "$actual" != "$integrity" ]; then
  echo "fetch-crsqlite: integrity mismatch for $tarball" >&2
  echo "  expected $integrity" >&2
  echo "  got      $actual" >&2
  rm -f "$tarball"
  exit 1
fi

rm -rf "$dest"
mkdir -p "$dest"
tar -xzf "$tarball" -C "$dest" --strip-components=1
touch "$dest/.unpacked"
