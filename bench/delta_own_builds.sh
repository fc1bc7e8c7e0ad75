#!/bin/sh
# Our patches between two builds of our own autoupdater-cli some commits apart, for Linux
# (ELF64 x86-64) and for Windows (PE32+ x86-64, cross-built by scripts/build-windows.sh), each
# as built and stripped as the packages ship them, against bsdiff/bspatch, `zstd --patch-from`,
# the whole file packed by zstd, and our patches without the projection:
#   bench/delta_own_builds.sh [OLD_REVISION] [NEW_REVISION] [BUILD_DIR] [WORK_DIR] [REPETITIONS]
#       (defaults: 2cc66ff 2d2864b build build-delta-own 3)
# The default pair is the first commit whose Windows engine links and the next one, which
# changed how the manifest reader confines paths: a point release of a few functions. Each
# revision is checked out into WORK_DIR (git worktree) and built there; BUILD_DIR holds the Linux
# build with bench/delta_bench.
set -eu
cd "$(dirname "$0")/.."
OLD="${1:-2cc66ff}"
NEW="${2:-2d2864b}"
BUILD="${3:-build}"
WORK="${4:-build-delta-own}"
REPS="${5:-3}"
bench="$BUILD/bench/delta_bench"
[ -x "$bench" ] || { echo "build $bench first (cmake --build $BUILD --target delta_bench)" >&2; exit 1; }
command -v bsdiff >/dev/null && command -v zstd >/dev/null && [ -x /usr/bin/time ] ||
  scripts/setup.sh bsdiff zstd time
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
# Each checkout compiles what the others did: ccache shares it when paths are taken relative.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$WORK}"

# autoupdater-cli for Linux and autoupdater-cli.exe of revision $1, built once into
# $WORK/<commit>/, with stripped copies.
program() {
  commit=$(git rev-parse --short=12 "$1^{commit}")
  tree="$WORK/$commit"
  [ -d "$tree/src" ] || git worktree add --detach "$tree/src" "$commit" >/dev/null 2>&1
  if [ ! -f "$tree/autoupdater-cli" ]; then
    { cmake -S "$tree/src" -B "$tree/src/build-linux" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DAUTOUPDATER_BUILD_BENCH=OFF -DBUILD_TESTING=OFF -DCMAKE_CXX_COMPILER_LAUNCHER=ccache &&
      ninja -C "$tree/src/build-linux" -j2 autoupdater-cli; } >"$tree/build-linux.log" 2>&1 ||
      { echo "the Linux build of $1 failed: $tree/build-linux.log" >&2; exit 1; }
    cp "$tree/src/build-linux/cli/autoupdater-cli" "$tree/autoupdater-cli"
    strip -o "$tree/autoupdater-cli-stripped" "$tree/autoupdater-cli"
  fi
  if [ ! -f "$tree/autoupdater-cli.exe" ]; then
    "$tree/src/scripts/build-windows.sh" >"$tree/build.log" 2>&1 ||
      { echo "the Windows build of $1 failed: $tree/build.log" >&2; exit 1; }
    cp "$tree/src/build-windows/cli/autoupdater-cli.exe" "$tree/autoupdater-cli.exe"
    x86_64-w64-mingw32-strip -o "$tree/autoupdater-cli-stripped.exe" "$tree/autoupdater-cli.exe"
  fi
  echo "$tree"
}

old=$(program "$OLD")
new=$(program "$NEW")
exec python3 bench/delta_table.py "$bench" "$REPS" \
  "autoupdater-cli $OLD→$NEW" "$old/autoupdater-cli" "$new/autoupdater-cli" \
  "autoupdater-cli $OLD→$NEW, stripped" "$old/autoupdater-cli-stripped" \
  "$new/autoupdater-cli-stripped" \
  "autoupdater-cli.exe $OLD→$NEW" "$old/autoupdater-cli.exe" "$new/autoupdater-cli.exe" \
  "autoupdater-cli.exe $OLD→$NEW, stripped" "$old/autoupdater-cli-stripped.exe" \
  "$new/autoupdater-cli-stripped.exe"
