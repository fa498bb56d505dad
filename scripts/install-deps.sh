#!/bin/sh
# Installs the Debian packages the engine and its test suite need. Only
# missing packages are installed, so a prepared machine skips apt entirely.
set -e
PACKAGES="build-essential cmake ninja-build pkg-config g++
libsqlite3-dev sqlite3 libc-ares-dev libgtest-dev libgmock-dev libbenchmark-dev
telnet curl
libcli11-dev nlohmann-json3-dev libcpp-httplib-dev libjs-chart.js"
if [ "$1" = "--tests" ]; then
  PACKAGES="$PACKAGES $(cat "$(dirname "$0")/test-packages.txt" 2>/dev/null)"
fi
missing=""
for p in $PACKAGES; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q || echo "apt-get update failed; trying with the current package lists"
$SUDO apt-get install -y -q --no-install-recommends $missing
