#!/bin/sh
# Installs the Debian packages the build, the tests and the demo need, when missing, and the
# push test's S3 server from the npm registry.
# Safe to run again: it does nothing when everything is present.
set -eu

PACKAGES="build-essential cmake ninja-build pkg-config ccache
  zlib1g-dev libbz2-dev libcrypto++-dev libcurl4-openssl-dev libpugixml-dev
  libsimpleini-dev qt6-base-dev qt6-svg-dev libcli11-dev libcpp-httplib-dev
  nlohmann-json3-dev
  libzstd-dev libdivsufsort-dev
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev openssl
  clang libfuzzer-14-dev rclone"

missing=""
# Node.js runs the push test's local S3 server. Machines with a Node.js of their own (whose
# package may conflict with Debian's npm) keep it.
command -v node >/dev/null 2>&1 || PACKAGES="$PACKAGES nodejs"
command -v npm >/dev/null 2>&1 || PACKAGES="$PACKAGES npm"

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

if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "setup: installing$missing"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends $missing
fi

# The S3-compatible server the push test uploads to, from the npm registry at the versions of
# the lock file beside its package.json, kept outside the source tree in a cache folder that
# the test finds the same way (AUTOUPDATER_CACHE, else $XDG_CACHE_HOME/autoupdater, else
# ~/.cache/autoupdater). Installed again only when the lock file changed.
s3_source="$(cd "$(dirname "$0")/.." && pwd)/tests/tools/s3rver"
cache="${AUTOUPDATER_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/autoupdater}"
s3_folder="$cache/s3rver"
if ! cmp -s "$s3_source/package-lock.json" "$s3_folder/package-lock.json" ||
   [ ! -f "$s3_folder/node_modules/s3rver/bin/s3rver.js" ]; then
  echo "setup: installing the local S3 server into $s3_folder"
  mkdir -p "$s3_folder"
  cp "$s3_source/package.json" "$s3_source/package-lock.json" "$s3_folder/"
  (cd "$s3_folder" && npm ci --omit=dev --no-audit --no-fund --loglevel=error)
fi
