#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: when
# every package is already present it does nothing and touches no network.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang-format ccache lld
  libsodium-dev libargon2-dev nlohmann-json3-dev libboost-dev libcli11-dev
  libgtest-dev libgmock-dev googletest libicu-dev libssl-dev
  # the relay's mailbox store
  libsqlite3-dev
  # cr-sqlite's Rust half, built offline against Debian's crate sources
  librust-bytes-dev librust-num-traits-dev librust-num-derive-dev librust-bindgen-dev libclang-dev
  # the fuzz targets (scripts/fuzz.sh): clang, and the runtimes of libFuzzer and the sanitizers
  clang libclang-rt-dev
  # the desktop window and end-to-end tests
  chromium xvfb zenity xdg-user-dirs
  # emoji in reactions and messages (the window draws empty boxes without it)
  fonts-noto-color-emoji
  # the globe's earth picture (NASA imagery), built into the program
  xplanet-images
  # the suites and benchmarks that read a store file directly
  sqlite3
  # the Debian packages (scripts/package.sh) and the signed update feed (scripts/release.sh)
  debhelper dpkg-dev fakeroot lintian desktop-file-utils appstream librsvg2-bin minisign
  # hardening-check, which scripts/package.sh runs on the packaged binaries
  devscripts
  # the encoder of the notification chime (scripts/notification-sound.mjs)
  lame
)
# Node.js comes with the machine image (20.19 or later, which Vite needs);
# Debian's own package is only a fallback.
command -v node >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
