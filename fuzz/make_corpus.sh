#!/bin/sh
# Writes the seed corpus of every fuzz target into OUT_DIR/<target>/ (emptied first):
#   fuzz/make_corpus.sh FUZZ_BUILD_DIR OUT_DIR [TOOLS_BUILD_DIR]
# The seeds come from fuzz_seeds of the fuzz build (containers at every level with and without
# a password, block payloads at every level, manifests, settings files, a signed manifest,
# patches, and small x86-64 programs for the projected patches).
# When TOOLS_BUILD_DIR (default: build) holds autoupdater-pack and autoupdater-publish, the
# tools add what they write themselves: containers packed by the pack tool, and a mirror's
# updater.xml with its updater.xml.sig from keygen and publish --sign-key.
# Each seed is laid out as its target reads inputs (see the top of fuzz/<target>_fuzz.cpp).
set -eu
cd "$(dirname "$0")/.."
fuzz_build="$1"
out="$2"
tools="${3:-build}"

rm -rf "$out"
mkdir -p "$out"
ASAN_OPTIONS=detect_leaks=1 "$fuzz_build/fuzz/fuzz_seeds" "$out"

pack="$tools/tools/pack/autoupdater-pack"
publish="$tools/tools/publish/autoupdater-publish"
if [ ! -x "$pack" ] || [ ! -x "$publish" ]; then
  echo "make_corpus: no tools in $tools (scripts/build.sh $tools adds their seeds)"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# Two bytes, little-endian, as the targets read their control fields.
u16() { printf "\\$(printf %03o $(($1 % 256)))\\$(printf %03o $(($1 / 256)))"; }

# --- Containers written by the pack tool: every level, plain and with the seeds' password ----
printf 'fuzz-password' >"$work/password"
seq 1 900 | sed 's/^/line of a release file /' >"$work/plain"
n=0
for level in eclNone zlibFastest zlibNormal ppmNormal ppmMax zlibMax ppmFastest bzipFastest \
  bzipNormal bzipMax; do
  for mode in plain encrypted; do
    [ "$level/$mode" != eclNone/encrypted ] || continue  # a plain copy has nothing to encrypt
    if [ "$mode" = encrypted ]; then
      "$pack" pack --level "$level" --password-file "$work/password" --threads 1 \
        "$work/plain" "$work/packed" >/dev/null
      choices=33  # the seeds' password, and the download step
    else
      env -u AUTOUPDATER_PASSWORD "$pack" pack --level "$level" --threads 1 \
        "$work/plain" "$work/packed" >/dev/null
      choices=16  # no password, and the write step
    fi
    # choices, chunk 4096, seeks to 0, 9000 and 20000, a write at 15000.
    { printf "\\$(printf %03o $choices)"; u16 4095; u16 0; u16 9000; u16 20000; u16 15000
      cat "$work/packed"; } >"$out/container/tool-$level-$mode"
    n=$((n + 1))
  done
done

# --- A signed mirror: keygen, then publish --sign-key over a small release -------------------
mkdir -p "$work/release/data"
printf 'viewer 1.1\n' >"$work/release/viewer"
seq 1 200 | sed 's/^/record /' >"$work/release/data/base.dat"
printf 'Viewer 1.1 is out.\nA larger database.\n' >"$work/news.txt"
"$publish" keygen --out "$work/release-key" >/dev/null
"$publish" publish --project "Viewer 1.x" --from "$work/release" --mirror "$work/mirror" \
  --pack zlibMax --encrypt --password-file "$work/password" --news-file "$work/news.txt" \
  --sign-key "$work/release-key.key" >/dev/null
cp "$work/mirror/updater.xml" "$out/manifest_check/tool-publish"
sig="$work/mirror/updater.xml.sig"
key="$work/release-key.pub"
{ printf "\\$(printf %03o "$(wc -c <"$sig")")\\$(printf %03o "$(wc -c <"$key")")"
  cat "$sig" "$key" "$work/mirror/updater.xml"; } >"$out/signature/tool-publish"
n=$((n + 2))
echo "make_corpus: $n seeds from $tools's tools in $out"
