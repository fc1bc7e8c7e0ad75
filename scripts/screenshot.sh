#!/bin/sh
# Takes the README's screenshots: the updater under Xvfb, pointed at a local mirror on 127.0.0.1
# whose manifest lists three outdated files and the version's news.
#   scripts/screenshot.sh [build folder] [output png]    (defaults: build, docs/window.png)
#   scripts/screenshot.sh --windows [build folder] [output png]
#       (defaults: build-windows, docs/window-windows.png): the Windows program under wine, with
#       a window manager, so that its frame and wine's notification area show too.
# Needs xvfb, xauth, xdotool, imagemagick and python3 (its http.server is the mirror); the
# Windows picture also openbox and wine (scripts/build-windows.sh installs wine).
set -eu
cd "$(dirname "$0")/.."
windows=0
if [ "${1:-}" = "--windows" ]; then
  windows=1
  shift
fi
if [ "$windows" = 1 ]; then
  build="${1:-build-windows}"
  out="${2:-docs/window-windows.png}"
  exe="$build/app/autoupdater.exe"
  [ -f "$exe" ] || { echo "screenshot: build $exe first (scripts/build-windows.sh)" >&2; exit 1; }
  scripts/setup.sh xvfb xauth xdotool imagemagick python3 openbox
else
  build="${1:-build}"
  out="${2:-docs/window.png}"
  exe="$build/app/autoupdater"
  [ -x "$exe" ] || { echo "screenshot: build $exe first (scripts/build.sh $build)" >&2; exit 1; }
  scripts/setup.sh xvfb xauth xdotool imagemagick python3
fi

work="$(mktemp -d)"
trap 'kill "$server" 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/app/Settings" "$work/mirror/release"
if [ "$windows" = 1 ]; then
  cp "$exe" "$work/app/autoupdater.exe"
else
  cp "$exe" "$work/app/autoupdater"
fi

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

if [ "$windows" = 1 ]; then
  # wine's own folder of the Windows build (scripts/build-windows.sh makes it), its desktop
  # process started on this display; without a tray host wine shows its notification area as a
  # small window of its own.
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  export WINEPREFIX="${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/autoupdater/wine64}"
  sed -i 's/$/\r/' "$work/app/Settings/Settings.ini"
  xvfb-run -a -s "-screen 0 760x470x24" sh -c '
    wineserver -k 2>/dev/null || true
    openbox >/dev/null 2>&1 &
    sleep 1
    cd "$1/app" && wine ./autoupdater.exe >/dev/null 2>&1 &
    xdotool search --sync --onlyvisible --name "Available update" >/dev/null
    sleep 3
    import -window root "$1/root.png"
    wineserver -k 2>/dev/null || true
  ' sh "$work"
  cp "$work/root.png" "$out"
  echo "screenshot: $out"
  exit 0
fi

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
