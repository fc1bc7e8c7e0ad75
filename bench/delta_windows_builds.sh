#!/bin/sh
# Our patches between two Windows builds of autoupdater-cli.exe (PE32+ x86-64, cross-built by
# scripts/build-windows.sh) some commits apart, as built and stripped as the zip ships them,
# against bsdiff/bspatch, `zstd --patch-from`, the whole file packed by zstd, and our patches
# without the projection:
#   bench/delta_windows_builds.sh [OLD_REVISION] [NEW_REVISION] [BUILD_DIR] [WORK_DIR] [REPETITIONS]
#       (defaults: 2cc66ff 2d2864b build build-delta-windows 3)
# The default pair is the first commit whose Windows engine links and the next one, which
# changed how the manifest reader confines paths: a point release of a few functions. Each
# revision is checked out into WORK_DIR (git worktree) and built there; BUILD_DIR holds the Linux
# build with bench/delta_bench.
set -eu
cd "$(dirname "$0")/.."
OLD="${1:-2cc66ff}"
NEW="${2:-2d2864b}"
BUILD="${3:-build}"
WORK="${4:-build-delta-windows}"
REPS="${5:-3}"
bench="$BUILD/bench/delta_bench"
[ -x "$bench" ] || { echo "build $bench first (cmake --build $BUILD --target delta_bench)" >&2; exit 1; }
command -v bsdiff >/dev/null && command -v zstd >/dev/null && [ -x /usr/bin/time ] ||
  scripts/setup.sh bsdiff zstd time
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)

# autoupdater-cli.exe of revision $1, built once into $WORK/<commit>/, and a stripped copy.
program() {
  commit=$(git rev-parse --short=12 "$1^{commit}")
  tree="$WORK/$commit"
  if [ ! -f "$tree/autoupdater-cli.exe" ]; then
    [ -d "$tree/src" ] || git worktree add --detach "$tree/src" "$commit" >/dev/null 2>&1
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
  "autoupdater-cli.exe $OLD→$NEW" "$old/autoupdater-cli.exe" "$new/autoupdater-cli.exe" \
  "autoupdater-cli.exe $OLD→$NEW, stripped" "$old/autoupdater-cli-stripped.exe" \
  "$new/autoupdater-cli-stripped.exe"
