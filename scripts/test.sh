#!/bin/sh
# The test command: installs what is missing, builds, runs every test, builds the Debian package
# and runs its tools from a temporary root, cross-builds for Windows and runs the Windows tests
# under wine, then runs all tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer (the codecs and the container read untrusted downloads; the in-use
# test and the pack tool are exercised the same way). Last, every fuzz target runs its kept
# crash inputs and fuzzes for 20 seconds (scripts/fuzz.sh; longer runs: scripts/fuzz.sh 300).
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh

scripts/build.sh build
ctest --test-dir build --output-on-failure -j2

# The Debian package: built by CPack, unpacked into a temporary root, its tools run from there.
rm -f build/autoupdater_*.deb
(cd build && cpack -G DEB >/dev/null)
root=$(mktemp -d)
dpkg -x build/autoupdater_*_amd64.deb "$root"
"$root/usr/bin/autoupdater-pack" --help >/dev/null
"$root/usr/bin/autoupdater-publish" --help >/dev/null
"$root/usr/bin/autoupdater-cli" --help >/dev/null
# The window's part, off the PATH for publishers to bundle: the updater, its desktop file; the
# icon; Debian's copyright and changelog.
test -x "$root/usr/lib/autoupdater/autoupdater"
test ! -e "$root/usr/bin/autoupdater"
grep -q '^Name\[ru\]=' "$root/usr/lib/autoupdater/autoupdater.desktop"
test -f "$root/usr/share/icons/hicolor/scalable/apps/autoupdater.svg"
test -f "$root/usr/share/doc/autoupdater/copyright"
gzip -t "$root/usr/share/doc/autoupdater/changelog.gz"
rm -rf "$root"
echo "package: $(ls build/autoupdater_*_amd64.deb) installs and runs"

# Windows: cross-built with mingw-w64, its tests run under wine, and its zip made and looked
# into (scripts/build-windows.sh; the libraries are built once into a cache folder).
scripts/build-windows.sh --test --package
zip=$(ls build-windows/autoupdater-*-win64.zip)
listing=$(cmake -E tar tf "$zip")
for entry in autoupdater.exe autoupdater-cli.exe Settings/Settings.ini README.md LICENSE.txt \
  third-party-licences/curl.txt; do
  printf '%s\n' "$listing" | grep -qx "$entry" || { echo "$zip lacks $entry" >&2; exit 1; }
done
echo "package: $zip holds the programs, the sample settings and the licences"

# Optimised with line tables and, through the sanitizer option, with assertions on.
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAUTOUPDATER_SANITIZE=ON \
  -DAUTOUPDATER_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j2

# The fuzz targets: a clang build of the libraries and the targets only, the regression inputs,
# then a short run of each; any finding fails the run.
scripts/fuzz.sh 20
