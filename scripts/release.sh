#!/usr/bin/env bash
# Publishes a release for the program's updater: copies the built program to
# OUT/tarnwick-VERSION-linux-x86_64, signs it with minisign (the trusted
# comment names the version, which the updater checks) and writes the feed
# OUT/latest.json that the updater reads at BASE_URL/releases/latest.json.
# Upload the folder's contents to BASE_URL/releases/.
#
# Usage: scripts/release.sh --key SECRET_KEY --base-url URL   (make release KEY=... BASE_URL=...)
#          [--version VERSION] [--program FILE] [--notes TEXT] [--out DIR]
#   --key       the minisign secret key (minisign -G makes one; minisign asks
#               for its password when it has one)
#   --base-url  where the update server is (the program's TARNWICK_UPDATE_URL)
#   --version   default: the version in CMakeLists.txt
#   --program   default: build/apps/client/tarnwick
#   --out       default: releases/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# Paths given are taken from where the script was started.
key="" base_url="" version="" program="$root/build/apps/client/tarnwick" notes="" out="$root/releases"
while [ $# -gt 0 ]; do
  case "$1" in
    --key) key=$(realpath -m -- "$2") ;;
    --base-url) base_url=$2 ;;
    --version) version=$2 ;;
    --program) program=$(realpath -m -- "$2") ;;
    --notes) notes=$2 ;;
    --out) out=$(realpath -m -- "$2") ;;
    *) echo "release.sh: unknown argument $1 (see the usage at the top of the script)" >&2; exit 2 ;;
  esac
  shift 2
done
[ -n "$key" ] || { echo "release.sh: --key SECRET_KEY is required" >&2; exit 2; }
[ -n "$base_url" ] || { echo "release.sh: --base-url URL is required" >&2; exit 2; }
[ -f "$key" ] || { echo "release.sh: no key file at $key" >&2; exit 2; }
[ -x "$program" ] || { echo "release.sh: no program at $program (run make build first)" >&2; exit 2; }
[ -n "$version" ] || version=$(sed -n 's/^project(tarnwick VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
if ! [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "release.sh: version $version is not MAJOR.MINOR.PATCH" >&2
  exit 2
fi

platform=linux-x86_64
file="tarnwick-$version-$platform"
mkdir -p "$out"
cp "$program" "$out/$file.part"
chmod 0755 "$out/$file.part"
mv "$out/$file.part" "$out/$file"
rm -f "$out/$file.minisig"
minisign -S -s "$key" -m "$out/$file" -x "$out/$file.minisig" -t "version:$version file:$file"

base_url=${base_url%/}
node - "$out" "$file" "$version" "$notes" "$base_url/releases/$file" "$platform" <<'JS'
const fs = require("node:fs");
const path = require("node:path");
const [out, file, version, notes, url, platform] = process.argv.slice(2);
const signature = fs.readFileSync(path.join(out, `${file}.minisig`), "utf8");
const feed = {
  version,
  notes,
  pub_date: new Date().toISOString().replace(/\.\d{3}Z$/, "Z"),
  platforms: { [platform]: { url, signature } },
};
fs.writeFileSync(path.join(out, "latest.json.part"), JSON.stringify(feed, null, 2) + "\n");
fs.renameSync(path.join(out, "latest.json.part"), path.join(out, "latest.json"));
JS
echo "release.sh: $out/latest.json announces $version ($out/$file, signed)"
