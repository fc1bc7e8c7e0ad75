#!/bin/sh
# Configures and builds one build tree: scripts/build.sh <dir> [extra cmake arguments...]
# Release unless the arguments name another CMAKE_BUILD_TYPE (later arguments win).
set -eu
cd "$(dirname "$0")/.."
dir="$1"
shift
# With ccache present, a compilation that was done before (an unchanged file in the next run,
# a branch built again) comes from its cache. Paths are taken relative to the checkout, so that
# clones in other folders (CI's fresh one) hit the same entries; for the same reason the
# builds with line tables (the sanitizer run's) do not hash the build folder's path, at the cost
# of debug information that names the folder of whoever compiled first. Without ccache, plain
# builds.
launcher=""
if command -v ccache >/dev/null 2>&1; then
  CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}"
  CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  export CCACHE_BASEDIR CCACHE_NOHASHDIR
  launcher="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
fi
# shellcheck disable=SC2086
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release $launcher "$@" >/dev/null
cmake --build "$dir"
