#!/bin/sh
# Our patches on real point releases of two Debian 12 libraries, against bsdiff/bspatch, `zstd
# --patch-from` and our own patches without the projection (what MakePatch made before it):
#   bench/delta_debian_libs.sh [BUILD_DIR] [WORK_DIR] [REPETITIONS]
#                                           (defaults: build-delta, build-delta-debian, 3)
# The packages are fetched with `apt-get download` into WORK_DIR/debs (for this benchmark only;
# tests and CI never fetch anything) and unpacked with `dpkg-deb -x`:
# - libsystemd.so.0 from libsystemd0 252.38-1~deb12u1 and 252.39-1~deb12u2,
# - libglib-2.0.so.0 from libglib2.0-0 2.74.6-2+deb12u2 and 2.74.6-2+deb12u9.
# When the archive no longer offers a version, the download fails and says which: pick the
# nearest pair `apt-cache policy libsystemd0 libglib2.0-0` lists and set SYSTEMD_VERSIONS or
# GLIB_VERSIONS ("OLD NEW").
# Times are wall-clock seconds of the whole process (start-up included); for applying, the best
# of the repetitions; peak RSS as GNU time reports it (%M).
set -eu
cd "$(dirname "$0")/.."
BUILD="${1:-build-delta}"
WORK="${2:-build-delta-debian}"
REPS="${3:-3}"
bench="$BUILD/bench/delta_bench"
[ -x "$bench" ] || { echo "build $bench first (cmake --build $BUILD --target delta_bench)" >&2; exit 1; }
command -v bsdiff >/dev/null && command -v zstd >/dev/null && command -v python3 >/dev/null &&
  [ -x /usr/bin/time ] || scripts/setup.sh bsdiff zstd python3 time

systemd_versions="${SYSTEMD_VERSIONS:-252.38-1~deb12u1 252.39-1~deb12u2}"
glib_versions="${GLIB_VERSIONS:-2.74.6-2+deb12u2 2.74.6-2+deb12u9}"
debs="$WORK/debs"
mkdir -p "$debs"

# The library `file` of `package` at `version`, unpacked into $WORK/<package>-<version>/.
library() {
  package="$1" version="$2" file="$3"
  tree="$WORK/$package-$version"
  if [ ! -d "$tree" ]; then
    (cd "$debs" && apt-get download "$package=$version" >/dev/null) ||
      { echo "apt no longer offers $package=$version" >&2; exit 1; }
    dpkg-deb -x "$debs/${package}_$(echo "$version" | sed 's/:/%3a/')_amd64.deb" "$tree"
  fi
  echo "$tree/usr/lib/x86_64-linux-gnu/$file"
}

set -- $systemd_versions
systemd_old=$(library libsystemd0 "$1" libsystemd.so.0.35.0)
systemd_new=$(library libsystemd0 "$2" libsystemd.so.0.35.0)
set -- $glib_versions
glib_old=$(library libglib2.0-0 "$1" libglib-2.0.so.0.7400.6)
glib_new=$(library libglib2.0-0 "$2" libglib-2.0.so.0.7400.6)

exec python3 bench/delta_table.py "$bench" "$REPS" \
  "libsystemd.so.0 $systemd_versions" "$systemd_old" "$systemd_new" \
  "libglib-2.0.so.0 $glib_versions" "$glib_old" "$glib_new"
