#!/bin/sh
# The test command: installs what is missing, builds, and runs every test, then runs them all
# again under AddressSanitizer and UndefinedBehaviorSanitizer (the codecs and the container read
# untrusted downloads; the in-use test and the pack tool are exercised the same way).
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh

scripts/build.sh build
ctest --test-dir build --output-on-failure -j2

scripts/build.sh build-asan -DAUTOUPDATER_SANITIZE=ON -DAUTOUPDATER_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j2
