#!/bin/sh
# The demo: builds the updater and the publisher's tools, makes a small world under build/demo (an installed program at
# release 1.0 and a mirror holding release 1.1), serves the mirror on 127.0.0.1 and starts the
# updater from the installed folder: its window when a display is present, otherwise its
# check-only run and the list of what it would update.
#   scripts/demo.sh            (run it again at any time: the world is made afresh)
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
# Only what the demo runs: the tests and benchmarks would take many minutes more.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target autoupdater autoupdater-publish autoupdater-pack autoupdater-cli

publish=build/tools/publish/autoupdater-publish
updater=build/app/autoupdater
cli=build/cli/autoupdater-cli
world=build/demo
project="Viewer 1.x"

rm -rf "$world"
mkdir -p "$world"
world=$(cd "$world" && pwd)

# --- Two releases of a small program ---------------------------------------------------------
# Real binaries make the packing realistic; any large library of the system will do.
lib=$(find /usr/lib/x86_64-linux-gnu -maxdepth 1 -name 'libQt6Widgets.so.*' -type f | head -n 1)
[ -n "$lib" ] || lib=$(find /usr/lib -name '*.so*' -type f -size +2M | head -n 1)
old="$world/release-1.0"
new="$world/release-1.1"
mkdir -p "$old/lib" "$old/data" "$old/plugins" "$new/lib" "$new/data" "$new/maps"
cp build/tools/pack/autoupdater-pack "$old/viewer"
cp "$publish" "$new/viewer"
cp "$lib" "$old/lib/libwidgets.so"
cp "$lib" "$new/lib/libwidgets.so"              # unchanged: never offered
seq 1 40000 | sed 's/^/record /' >"$old/data/base.dat"
seq 1 60000 | sed 's/^/record /' >"$new/data/base.dat"
printf 'Press F1 for help.\n' >"$old/help.txt"
printf 'Press F1 for help, F2 for the map.\n' >"$new/help.txt"
printf 'an old plugin\n' >"$old/plugins/old.so"    # gone in 1.1: the updater deletes it
seq 1 3000 | sed 's/^/street /' >"$new/maps/city.map"
printf 'Viewer 1.1 is out.\nFaster start-up, a larger database and a city map.\n' >"$world/news.txt"
printf 'viewer\tMain program\ndata/base.dat\tDatabase, March edition\nhelp.txt\tHelp\nmaps/city.map\tCity map\n' \
  >"$world/info.txt"

# --- The mirror: 1.0 first, then 1.1 over it (so 1.1 marks old.so for deletion) -------------
# Containers are encrypted with the updater's built-in password, which the installed updater
# below uses as well. Text packs best with PPM, the database with bzip2, the rest with zlib.
# Publishing 1.1 over 1.0 also writes patches from the 1.0 files to the changed 1.1 files: an
# installed 1.0 fetches those instead of the whole files (the publish says how much it saves).
"$publish" publish --project "$project" --from "$old" --mirror "$world/mirror"
"$publish" publish --project "$project" --from "$new" --mirror "$world/mirror" \
  --pack zlibMax --level-for '*.txt=ppmNormal' --level-for 'data/*=bzipMax' \
  --encrypt --updater-password --news-file "$world/news.txt" --info-file "$world/info.txt"
"$publish" verify --mirror "$world/mirror" --updater-password

# --- Serve it ---------------------------------------------------------------------------------
"$publish" serve "$world/mirror" --port 0 --quiet >"$world/url.txt" &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT INT TERM
url=""
for _ in $(seq 1 100); do
  url=$(head -n 1 "$world/url.txt" 2>/dev/null || true)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "demo: the mirror server did not start" >&2; exit 1; }

# --- The installed program, release 1.0, with the updater beside it ---------------------------
app="$world/installed"
cp -r "$old" "$app"
mkdir -p "$app/Settings"
# The updater refuses a folder that others may write, whatever the umask made of these.
chmod 755 "$app" "$app/Settings"
cat >"$app/Settings/Settings.ini" <<INI
[SERVER]
Mirror0=$url
Mirror1=$url
Mirror2=$url
[UPDATER]
PName=$project
INI

echo
echo "Mirror:    $url  (files in $world/mirror, manifest $world/mirror/updater.xml)"
echo "Installed: $app  (release 1.0)"
echo
echo "What the updater will offer (autoupdater-publish status):"
"$publish" status --mirror "$url" --project "$project" --app-dir "$app"
echo

if [ ! -x "$updater" ]; then
  echo "The updater itself ($updater) is not part of this build yet; the mirror above is"
  echo "ready for it. Try: $publish status --mirror $url --project '$project' --app-dir $app --json"
  exit 0
fi
cp "$updater" "$app/autoupdater"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "Starting the updater's window. Things to try:"
  echo "  - press Update: four files arrive, unpacked from encrypted containers (zlib, bzip2, PPM);"
  echo "    the two marked with a delta sign in the size column come as patches against 1.0"
  echo "  - untick a file first: it stays at 1.0 and is offered again at the next check"
  echo "  - minimise the window: it goes to the tray, whose menu checks again; Exit in that menu"
  echo "    (or closing the window) ends the updater and the demo"
  echo "  - afterwards: $publish status --mirror $url --project '$project' --app-dir $app"
  "$app/autoupdater" || true
else
  echo "No display: running the updater's silent check (any argument selects it)."
  code=0
  "$app/autoupdater" --check 2>"$world/check.err" || code=$?
  # Qt's remarks about the missing display are noise here; an error is not.
  [ "$code" -le 1 ] || cat "$world/check.err" >&2
  echo "autoupdater --check exited with $code (1: something new is waiting, 0: nothing)."
  [ -f "$app/plugins/old.so" ] &&
    echo "plugins/old.so, which release 1.1 no longer has, is still there: a check deletes nothing."
  echo
  echo "The same update without a window ($cli install):"
  "$cli" install --app-dir "$app" || true
  [ -f "$app/plugins/old.so" ] ||
    echo "plugins/old.so went once the new files were in place."
  echo
  echo "Things to try:"
  echo "  - run the demo where a display is present to see the window and press Update"
  echo "  - publish another release: $publish publish --project '$project' --from DIR --mirror $world/mirror"
  echo "  - check the mirror: $publish verify --mirror $world/mirror --updater-password"
fi
