#!/usr/bin/env bash
# Installs the two packages of build/packages on this machine, starts the
# installed relay with its service's command line and the installed program
# against it, checks that both answer, then purges both and checks that
# nothing of theirs is left.
#
# It changes the machine (apt-get install, then purge), so `make test` runs it
# only where CI is set, or when TARNWICK_PACKAGE_INSTALL_TEST=1 asks for it.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
for p in tarnwick tarnwick-relay; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    echo "package-test: $p is installed on this machine already; not touching it" >&2
    exit 1
  fi
done

work=$(mktemp -d)
relay_pid=""
client_pid=""
cleanup() {
  [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null || true
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null || true
  $SUDO apt-get purge -y -qq tarnwick tarnwick-relay >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "package-test: installing"
if ! DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
  ./build/packages/tarnwick_*.deb ./build/packages/tarnwick-relay_*.deb > "$work/apt.log" 2>&1; then
  cat "$work/apt.log" >&2
  exit 1
fi
dpkg -L tarnwick tarnwick-relay | sort -u > "$work/files"

# The service's own command line, with what systemd would provide: the
# configuration as a credential and the state directory.
unit=/lib/systemd/system/tarnwick-relay.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
mkdir -p "$work/credentials" "$work/state"
$SUDO cp /etc/tarnwick/relay.toml "$work/credentials/relay.toml"
command=${exec_start//'%d'/$work/credentials}
command=${command//'%S/tarnwick-relay'/$work/state}
# A free port instead of the shipped 7700, which a developer's relay may hold.
read -r -a argv <<< "$command"
"${argv[@]}" --port 0 2> "$work/relay.log" &
relay_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/relay.log" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "package-test: the installed relay did not start:" >&2; cat "$work/relay.log" >&2; exit 1; }
health=$(curl -fsS "http://127.0.0.1:$port/health")
echo "package-test: relay health: $health"
[[ "$health" == *'"nodes"'* ]] || { echo "package-test: unexpected health answer" >&2; exit 1; }
[ -s "$work/state/relay.key" ] || { echo "package-test: the relay wrote no key to its state directory" >&2; exit 1; }
[ -s "$work/state/mailboxes.sqlite3" ] || { echo "package-test: the relay keeps no mailboxes in its state directory" >&2; exit 1; }

# The installed program, from the path the application menu runs.
TARNWICK_DATA_DIR="$work/data" tarnwick --no-window --port 0 --relay "ws://127.0.0.1:$port" \
  --ip-geo-endpoint "" > "$work/client.out" 2> "$work/client.log" &
client_pid=$!
url=""
for _ in $(seq 100); do
  url=$(grep -m1 -o 'http://127\.0\.0\.1:[0-9]*/#token=[0-9a-f]*' "$work/client.out" || true)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "package-test: the installed program did not start:" >&2; cat "$work/client.log" >&2; exit 1; }
page=$(curl -fsS "${url%%#*}")
[[ "$page" == *"<html"* ]] || { echo "package-test: the installed program served no page" >&2; exit 1; }
cat "$work/client.out" "$work/client.log" | grep -q "cr-sqlite extension loaded" ||
  { echo "package-test: the installed program did not load its extension:" >&2; cat "$work/client.log" >&2; exit 1; }
echo "package-test: program answers at ${url%%#*}"

kill "$client_pid" "$relay_pid"
wait "$client_pid" "$relay_pid" 2>/dev/null || true
client_pid=""
relay_pid=""

echo "package-test: purging"
if ! DEBIAN_FRONTEND=noninteractive $SUDO apt-get purge -y -qq tarnwick tarnwick-relay > "$work/apt.log" 2>&1; then
  cat "$work/apt.log" >&2
  exit 1
fi
left=()
while read -r path; do
  [ -e "$path" ] || [ -L "$path" ] || continue
  [ -d "$path" ] && continue  # folders (/lib, /usr/share/icons) are shared
  left+=("$path")
done < "$work/files"
for path in /etc/tarnwick /var/lib/tarnwick-relay /var/lib/private/tarnwick-relay /usr/lib/tarnwick; do
  [ -e "$path" ] && left+=("$path")
done
if [ ${#left[@]} -gt 0 ]; then
  echo "package-test: left behind after purge: ${left[*]}" >&2
  exit 1
fi
echo "package-test: installed, answered and removed cleanly"
