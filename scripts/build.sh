#!/bin/sh
# Configures and builds one build tree: scripts/build.sh <dir> [extra cmake arguments...]
set -eu
cd "$(dirname "$0")/.."
dir="$1"
shift
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$dir"
