#!/bin/sh
# Installs the Debian packages the build, the tests and the demo need, when missing.
# Safe to run again: it does nothing when everything is present.
set -eu

PACKAGES="build-essential cmake ninja-build pkg-config ccache
  zlib1g-dev libbz2-dev libcrypto++-dev libcurl4-openssl-dev libpugixml-dev
  libsimpleini-dev qt6-base-dev qt6-svg-dev libcli11-dev libcpp-httplib-dev
  nlohmann-json3-dev
  libzstd-dev libdivsufsort-dev
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev openssl
  clang libfuzzer-14-dev"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
# Extra packages a caller asks for (the benchmarks want 7zip and openssl).
for p in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "setup: installing$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
