#!/bin/sh
# Cross-builds the Windows (x86-64) programs and tests into build-windows/ with mingw-w64, and
# with --test runs the tests under wine. Installs the Debian packages it needs when missing,
# and builds the libraries from Debian's source packages once, into a cache folder outside the
# source tree (AUTOUPDATER_CACHE, else $XDG_CACHE_HOME/autoupdater, else ~/.cache/autoupdater):
# win64-deps/<library>-<Debian version>/, built again only when Debian's version changes.
# Safe to run again: it does nothing that is already done. With --package it makes the zip
# (build-windows/autoupdater-<version>-win64.zip). Arguments after the options go to ctest (for
# example: --test -R Codec).
set -eu

run_tests=0
make_package=0
while [ $# -gt 0 ]; do
  case "$1" in
    --test) run_tests=1 ;;
    --package) make_package=1 ;;
    *) break ;;
  esac
  shift
done

source_dir="$(cd "$(dirname "$0")/.." && pwd)"
toolchain="$source_dir/cmake/mingw-w64-x86_64.cmake"
build_dir="$source_dir/build-windows"
triplet=x86_64-w64-mingw32
jobs=2

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

# --- packages ------------------------------------------------------------------------------
# The -posix compilers (their C++ library has std::thread and std::mutex), wine to run the
# results, zlib as Debian ships it for mingw-w64, dpkg-dev to unpack source packages, and the
# headers Debian installs for CLI11, SimpleIni, JSON for Modern C++ and GoogleTest's sources.
PACKAGES="g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 xvfb openbox
  libz-mingw-w64-dev dpkg-dev cmake ninja-build pkg-config make
  libcli11-dev libsimpleini-dev nlohmann-json3-dev libgtest-dev libgmock-dev
  zlib1g libbz2-1.0 libpugixml1v5 libzstd1 libdivsufsort3 libcrypto++8 libcurl4"
missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
export DEBIAN_FRONTEND=noninteractive
if [ -n "$missing" ]; then
  echo "build-windows: installing$missing"
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  # shellcheck disable=SC2086
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $missing
fi

# --- source packages -------------------------------------------------------------------------
# apt-get source needs deb-src entries. They are made from this machine's own deb entries
# (same mirrors, same suites and keys), leaving out the security pool, whose sources are not
# served; the release is always asked for by name.
src_list=/etc/apt/sources.list.d/autoupdater-deb-src.sources
has_deb_src() {
  grep -Eqs '^[[:space:]]*deb-src[[:space:]]|^Types:.*deb-src' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources
}
if ! has_deb_src; then
  entries=$(
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      # One stanza per paragraph: keep those of type deb, without comments, as deb-src.
      awk 'BEGIN { RS = ""; FS = "\n" }
           /(^|\n)Types:[^\n]*deb/ && !/-security/ {
             for (i = 1; i <= NF; i++) {
               if ($i ~ /^#/) continue
               if ($i ~ /^Types:/) print "Types: deb-src"; else print $i
             }
             print ""
           }' "$f"
    done
    if [ -f /etc/apt/sources.list ]; then
      # One-line entries: "deb [options] URI suite components" becomes the same stanza.
      awk '$1 == "deb" && $0 !~ /-security/ {
             i = 2; opts = ""
             if ($2 ~ /^\[/) { while ($i !~ /\]$/) { opts = opts " " $i; i++ }; opts = opts " " $i; i++ }
             comps = ""; for (j = i + 2; j <= NF; j++) comps = comps " " $j
             print "Types: deb-src"; print "URIs: " $i; print "Suites: " $(i + 1)
             print "Components:" comps
             if (opts ~ /signed-by=/) { sub(/.*signed-by=/, "", opts); sub(/[] ].*/, "", opts)
                                         print "Signed-By: " opts }
             print "" }' /etc/apt/sources.list
    fi)
  if [ -z "$entries" ]; then
    echo "build-windows: no deb entry in the apt sources to make a deb-src entry from" >&2
    exit 1
  fi
  echo "build-windows: adding source package entries in $src_list"
  printf '%s\n' "$entries" | $SUDO tee "$src_list" >/dev/null
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
fi

release=$(. /etc/os-release && echo "$VERSION_CODENAME")
cache="${AUTOUPDATER_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/autoupdater}"
deps="$cache/win64-deps"
mkdir -p "$deps"

# The Debian version of a source package in this release, from the name of its .dsc.
source_version() {
  apt-get source --print-uris -qq "$1/$release" 2>/dev/null |
    sed -n "s/^'[^']*' $1_\(.*\)\.dsc .*/\1/p" | head -n 1
}

# Unpacks (with Debian's patches) source package $1 of version $2 into $deps/src and prints
# the folder.
unpack_source() {
  src="$deps/src/$1-$2"
  if [ ! -f "$src/.unpacked" ]; then
    rm -rf "$src"
    mkdir -p "$src"
    if ! (cd "$src" && apt-get source -qq "$1/$release" >/dev/null 2>&1); then
      echo "build-windows: apt-get source $1/$release failed" >&2
      exit 1
    fi
    touch "$src/.unpacked"
  fi
  find "$src" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

cmake_cross() {
  cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF -Wno-dev -Wno-deprecated "$@" >/dev/null
}

# library <name> <source package, or gtest> <Debian version>: builds the library when its
# prefix is missing or was built from another version, and adds the prefix to $prefixes. The
# build itself is the function build_<name>, given the source folder, the prefix and a
# scratch folder.
prefixes=""
timings=""
library() {
  name=$1 package=$2 version=$3
  if [ -z "$version" ]; then
    echo "build-windows: no version of $package in $release" >&2
    exit 1
  fi
  prefix="$deps/$name-$version"
  if [ ! -f "$prefix/.built" ]; then
    echo "build-windows: building $name $version for Windows"
    rm -rf "$prefix" "$deps/build/$name"
    start=$(date +%s)
    if [ "$package" = gtest ]; then
      src=/usr/src/googletest
    elif [ "$package" = headers ]; then
      src=/usr/include
    else
      src=$(unpack_source "$package" "$version")
    fi
    mkdir -p "$prefix" "$deps/build/$name"
    "build_$name" "$src" "$prefix" "$deps/build/$name"
    # Debian's sources are fetched again for the next version; only the result is kept.
    rm -rf "$deps/build/$name" "$deps/src/$package-$version"
    touch "$prefix/.built"
    seconds=$(($(date +%s) - start))
    echo "$seconds" >"$prefix/.seconds"
    timings="$timings $name:${seconds}s"
  fi
  # Older builds of the library are dropped.
  for old in "$deps/$name"-*; do
    [ "$old" = "$prefix" ] || [ ! -d "$old" ] || rm -rf "$old"
  done
  prefixes="${prefixes:+$prefixes;}$prefix"
}

build_bzip2() { # Makefile builds for the host; the library is seven C files.
  mkdir -p "$2/include" "$2/lib"
  for c in blocksort huffman crctable randtable compress decompress bzlib; do
    $triplet-gcc-posix -O2 -D_FILE_OFFSET_BITS=64 -c "$1/$c.c" -o "$3/$c.o"
  done
  $triplet-ar rcs "$2/lib/libbz2.a" "$3"/*.o
  cp "$1/bzlib.h" "$2/include/"
}

build_pugixml() {
  cmake_cross -S "$1" -B "$3" -DCMAKE_INSTALL_PREFIX="$2" -DPUGIXML_BUILD_TESTS=OFF
  ninja -C "$3" -j$jobs install >/dev/null
}

build_zstd() { # The library only: no programs, no shared library.
  cmake_cross -S "$1/build/cmake" -B "$3" -DCMAKE_INSTALL_PREFIX="$2" \
    -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON \
    -DZSTD_BUILD_TESTS=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF
  ninja -C "$3" -j$jobs install >/dev/null
}

build_divsufsort() {
  cmake_cross -S "$1" -B "$3" -DCMAKE_INSTALL_PREFIX="$2" -DBUILD_EXAMPLES=OFF \
    -DBUILD_DIVSUFSORT64=OFF -DUSE_OPENMP=OFF -DCMAKE_POLICY_DEFAULT_CMP0042=NEW
  ninja -C "$3" -j$jobs install >/dev/null
}

# Crypto++: its static library. A part of it would do for the cipher and the hash we use, but
# the library's template instances for everything live in one file (dll.cpp) that reaches all
# the rest, so the whole library is built, without debug information.
build_cryptopp() {
  cp -a "$1/." "$3/"
  make -C "$3" -f GNUmakefile-cross -j$jobs static CXX=$triplet-g++-posix AR=$triplet-ar \
    RANLIB=$triplet-ranlib CXXFLAGS="-DNDEBUG -O2" >/dev/null
  mkdir -p "$2/include/cryptopp" "$2/lib/pkgconfig"
  cp "$3"/*.h "$2/include/cryptopp/"
  cp "$3/libcryptopp.a" "$2/lib/"
  cat >"$2/lib/pkgconfig/libcrypto++.pc" <<EOF
prefix=$2
Name: Crypto++
Description: Crypto++ for Windows
Version: ${version%%-*}
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib -lcryptopp
EOF
}

# libcurl for the engine, speaking HTTP and HTTPS only, through Windows' own TLS (Schannel) and
# zlib; its CMake build, since Debian's patches change the autotools files.
build_curl() {
  cmake_cross -S "$1" -B "$3" -DCMAKE_INSTALL_PREFIX="$2" -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON -DCURL_USE_SCHANNEL=ON \
    -DCURL_USE_OPENSSL=OFF -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
    -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_DISABLE_LDAP=ON \
    -DENABLE_UNIX_SOCKETS=OFF
  ninja -C "$3" -j$jobs install >/dev/null
}

# The header-only libraries Debian installs for the machine serve Windows as they are; they get a
# prefix of their own, since the toolchain searches nothing of the machine's /usr. SimpleIni is
# used without its character conversions (SI_NO_CONVERSION), so its header is all it takes.
build_headers() {
  mkdir -p "$2/include" "$2/share/cmake"
  cp -a /usr/include/CLI /usr/include/nlohmann /usr/include/SimpleIni.h "$2/include/"
  cp -a /usr/share/cmake/CLI11 /usr/share/cmake/nlohmann_json "$2/share/cmake/"
}

# The tests' local HTTP server: Debian's package splits cpp-httplib into a header and a shared
# library for the machine, so the whole header comes from its source package.
build_httplib() {
  mkdir -p "$2/include"
  cp "$1/httplib.h" "$2/include/"
}

build_gtest() {
  cmake_cross -S "$1" -B "$3" -DCMAKE_INSTALL_PREFIX="$2" -Dgtest_disable_pthreads=OFF
  ninja -C "$3" -j$jobs install >/dev/null
}

# zlib comes built from libz-mingw-w64-dev.
library bzip2 bzip2 "$(source_version bzip2)"
library pugixml pugixml "$(source_version pugixml)"
library zstd libzstd "$(source_version libzstd)"
library divsufsort libdivsufsort "$(source_version libdivsufsort)"
library cryptopp libcrypto++ "$(source_version libcrypto++)"
library curl curl "$(source_version curl)"
library headers headers "$(dpkg-query -W -f='${Version}+' libcli11-dev libsimpleini-dev \
  nlohmann-json3-dev | tr ':' '_')"
library httplib cpp-httplib "$(source_version cpp-httplib)"
library gtest gtest "$(dpkg-query -W -f='${Version}' libgtest-dev)"
[ -z "$timings" ] || echo "build-windows: library build times:$timings"

# --- the project -----------------------------------------------------------------------------
# The programs carry these libraries inside them (static linking), so the zip carries their
# licences: Debian's copyright file of each, as the packages above install them.
licences="$build_dir/third-party-licences"
rm -rf "$licences"
mkdir -p "$licences"
for pair in zlib:zlib1g bzip2:libbz2-1.0 pugixml:libpugixml1v5 zstd:libzstd1 \
  libdivsufsort:libdivsufsort3 crypto++:libcrypto++8 curl:libcurl4 cli11:libcli11-dev \
  nlohmann-json:nlohmann-json3-dev simpleini:libsimpleini-dev \
  mingw-w64-runtime:mingw-w64-common gcc-runtime:gcc-mingw-w64-base; do
  cp "/usr/share/doc/${pair#*:}/copyright" "$licences/${pair%%:*}.txt"
done

start=$(date +%s)
# ccache, when there is one, shares compiled objects between checkouts (CCACHE_BASEDIR).
launcher=""
if command -v ccache >/dev/null 2>&1; then
  launcher="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$source_dir")}"
fi
# shellcheck disable=SC2086
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DAUTOUPDATER_WIN64_DEPS="$prefixes" -DAUTOUPDATER_BUILD_BENCH=OFF $launcher >/dev/null
ninja -C "$build_dir" -j$jobs
echo "build-windows: project built in $(($(date +%s) - start))s"

# Every program must stand alone: a DLL that mingw-w64 ships (zlib1.dll, libstdc++-6.dll,
# libwinpthread-1.dll) is on no Windows machine, and under wine a missing one can end a test
# without a word.
mingw_dlls=$(find /usr/$triplet /usr/lib/gcc/$triplet -iname '*.dll' -exec basename {} \; |
  tr '[:upper:]' '[:lower:]' | sort -u)
for program in $(find "$build_dir" -name '*.exe'); do
  for dll in $($triplet-objdump -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p' |
               tr '[:upper:]' '[:lower:]'); do
    if printf '%s\n' "$mingw_dlls" | grep -qx "$dll"; then
      echo "build-windows: $program needs $dll; it must be linked statically" >&2
      exit 1
    fi
  done
done

if [ "$run_tests" = 1 ]; then
  # wine starts its services for every process that finds none running; one server kept alive
  # for the whole run saves seconds per test. It is stopped again when the run ends.
  # A wine folder of our own in the cache, made on the first run; without the .NET and HTML
  # engines, which it would offer to download.
  export WINEDEBUG=-all
  export WINEPREFIX="${WINEPREFIX:-$cache/wine64}"
  export WINEDLLOVERRIDES="mscoree,mshtml="
  # A server left running for this wine folder (by an earlier run or by hand) serves as well;
  # starting another then fails, which is no error.
  # The window's tests need a display: without one, a private Xvfb with a window manager
  # serves the run (without a manager wine waits seconds for every window it shows). It comes
  # first, since wine's desktop process (and its notification area) binds to the display it
  # starts with.
  xvfb=""
  manager=""
  if [ -z "${DISPLAY:-}" ]; then
    display=$((90 + $$ % 100))
    while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
      display=$((display + 1))
    done
    Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb=$!
    export DISPLAY=":$display"
    waited=0
    while [ ! -e "/tmp/.X11-unix/X$display" ] && [ $waited -lt 100 ]; do
      sleep 0.1
      waited=$((waited + 1))
    done
    openbox --sm-disable >/dev/null 2>&1 &
    manager=$!
  fi
  wineserver -p 2>/dev/null || true
  # Wine starts its desktop process (explorer.exe /desktop) for the first program of a session
  # and ends it a second after the last one; the desktop process keeps the standard error of
  # the program that started it, and ctest waits until a test's output has ended. So a test
  # that happened to start the desktop was reported running until the whole run had ended,
  # and a test that started while the desktop was ending could fail before it ran. A program
  # of ours, with nowhere to write, holds the desktop from before the first test to the end:
  # cmd waiting for a line on a pipe that only this script holds open.
  desktop_holder=$(mktemp -u "${TMPDIR:-/tmp}/autoupdater-desktop.XXXXXX")
  trap 'exec 9>&-
        wineserver -k 2>/dev/null || true
        rm -f "$desktop_holder" "$desktop_holder.ready"
        [ -z "$manager" ] || kill "$manager" 2>/dev/null || true
        [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true' EXIT
  # The first program in a new wine folder makes the folder, which takes a while.
  wine cmd /c exit 0 >/dev/null 2>&1 || true
  mkfifo "$desktop_holder"
  wine cmd /c "echo ready& set /p nothing=" <"$desktop_holder" >"$desktop_holder.ready" 2>/dev/null &
  exec 9>"$desktop_holder"
  waited=0
  while ! grep -q ready "$desktop_holder.ready" 2>/dev/null && [ $waited -lt 300 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  start=$(date +%s)
  ctest --test-dir "$build_dir" --output-on-failure -j$jobs "$@"
  echo "build-windows: tests ran in $(($(date +%s) - start))s"
fi

if [ "$make_package" = 1 ]; then
  rm -f "$build_dir"/autoupdater-*-win64.zip
  (cd "$build_dir" && cpack -G ZIP >/dev/null)
  echo "build-windows: $(ls "$build_dir"/autoupdater-*-win64.zip)"
fi
