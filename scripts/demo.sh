#!/bin/sh
# The demo: builds everything and measures every compression level on a large library of this
# machine (or on the file given as the first argument).
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build

file="${1:-}"
if [ -z "$file" ]; then
  # The largest shared library of the system makes a realistic, mixed binary sample.
  file=$(find /usr/lib/x86_64-linux-gnu -maxdepth 1 -name '*.so*' -type f -size +3M -size -16M \
           -printf '%s %p\n' 2>/dev/null | sort -n | tail -1 | cut -d' ' -f2)
  [ -n "$file" ] || file=/usr/bin/cmake
fi
build/tools/levels/autoupdater-levels "$file"
