#!/bin/sh
# Takes the README's screenshot: the updater under Xvfb, pointed at a local mirror on 127.0.0.1
# whose manifest lists three outdated files and the version's news.
#   scripts/screenshot.sh [build folder] [output png]    (defaults: build, docs/window.png)
# Needs xvfb, xauth, xdotool, imagemagick and python3 (its http.server is the mirror).
set -eu
cd "$(dirname "$0")/.."
build="${1:-build}"
out="${2:-docs/window.png}"
exe="$build/app/autoupdater"
[ -x "$exe" ] || { echo "screenshot: build $exe first (scripts/build.sh $build)" >&2; exit 1; }
scripts/setup.sh xvfb xauth xdotool imagemagick python3

work="$(mktemp -d)"
trap 'kill "$server" 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/app/Settings" "$work/mirror/release"
cp "$exe" "$work/app/autoupdater"

# The new versions of the files, and the manifest naming them with their fingerprints.
head -c 48000 /dev/urandom >"$work/mirror/release/viewer"
head -c 150000 /dev/urandom >"$work/mirror/release/base.dat"
printf 'Keyboard shortcuts\n' >"$work/mirror/release/help.txt"
python3 - "$work/mirror" <<'PY'
import os, sys, zlib
mirror = sys.argv[1]
def entry(name, save, info):
    data = open(os.path.join(mirror, "release", name), "rb").read()
    crc = zlib.crc32(data)
    crc = crc - (1 << 32) if crc >= 1 << 31 else crc
    return (f'  <FILE SaveName="{{AppDir}}\\{save}" UrlName="release/{name}" Hash="{crc}" '
            f'Size="{len(data)}" Info="{info}"/>\n')
xml = ('<?xml version="1.0" encoding="UTF-8"?>\n<PROJECTS>\n <Release>\n'
       '  <PName Value="Viewer 1.x"/>\n'
       + entry("viewer", "viewer", "Main program")
       + entry("base.dat", "data\\base.dat", "Map database, March edition")
       + entry("help.txt", "help.txt", "Help")
       + '  <PNews Value="Viewer 1.4 is out.&#9;Faster start-up and a new map database."/>\n'
       ' </Release>\n <Next>\n  <PName Value="Viewer 2.x"/>\n </Next>\n</PROJECTS>\n')
open(os.path.join(mirror, "updater.xml"), "w").write(xml)
PY

port=$((20000 + $$ % 20000))
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/mirror" >/dev/null 2>&1 &
server=$!
cat >"$work/app/Settings/Settings.ini" <<INI
[SERVER]
Mirror0=http://127.0.0.1:$port/
Mirror1=http://127.0.0.1:$port/
Mirror2=http://127.0.0.1:$port/
[UPDATER]
PName=Viewer 1.x
help.txt=0
INI
sleep 1

xvfb-run -a -s "-screen 0 640x400x24" sh -c '
  "$1/app/autoupdater" &
  app=$!
  window=$(xdotool search --sync --onlyvisible --name "Autoupdater|Проверка|Available|News" | head -n 1)
  sleep 2
  xdotool getwindowgeometry --shell "$window" >"$1/geometry"
  import -window root "$1/root.png"
  kill $app
' sh "$work"
# Xvfb has no window manager, so there is no frame: cut out the window itself.
eval "$(cat "$work/geometry")"
convert "$work/root.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out"
echo "screenshot: $out"
