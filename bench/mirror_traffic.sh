#!/bin/bash
# What one client costs a mirror, and how long an update run takes against curl fetching the
# same files, both measured at a real static web server (nginx) rather than our own test server,
# since that is what publishers put in front of their mirrors.
#   bench/mirror_traffic.sh [--rounds N] [--keep] [BUILD_DIR]     (defaults: 5 rounds, build)
# BUILD_DIR may also come from the environment as BUILD_DIR; autoupdater-cli and
# autoupdater-publish are built there when missing. Needs nginx and curl
# (scripts/setup.sh nginx curl). The world lives in a temporary folder under $TMPDIR (or /tmp),
# which should be a real disk: the updater fsyncs every file it replaces, and on tmpfs an
# fsync costs nothing.
set -eu

usage() {
  cat <<'EOF'
Usage: bench/mirror_traffic.sh [--rounds N] [--keep] [BUILD_DIR]

Publishes a release of 6 files (50 MiB of random bytes, unpacked) into a mirror served by nginx
on 127.0.0.1, then
  - times `autoupdater-cli install` into an empty installed folder against one curl process
    fetching the same 6 URLs (and, apart, `sync` of the 6 files curl wrote), N rounds, the two
    sides taking turns; medians and their ratio;
  - times an unchanged `autoupdater-cli check` against one curl process sending the same
    conditional HEAD, N rounds; medians and their ratio;
  - counts from nginx's access log the requests, connections and bytes of one update run, of
    an unchanged check (the second `autoupdater-cli check` after an install), of the window
    updater's silent check (when BUILD_DIR holds app/autoupdater), and, after a second
    release (three 64 KiB changes per file, patches offered), of the check that finds it and
    of the update run that fetches the patches.

  --rounds N   timed rounds (default 5)
  --keep       keep the temporary folder (world, nginx config and access log) for a look
  BUILD_DIR    CMake build folder (default: $BUILD_DIR or "build"); autoupdater-cli and
               autoupdater-publish are built there when missing
EOF
}

ROUNDS=5
KEEP=0
BUILD="${BUILD_DIR:-build}"
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --rounds) [ $# -ge 2 ] || { usage >&2; exit 2; }; ROUNDS="$2"; shift 2 ;;
    --rounds=*) ROUNDS="${1#--rounds=}"; shift ;;
    --keep) KEEP=1; shift ;;
    -*) echo "mirror_traffic: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) BUILD="$1"; shift ;;
  esac
done
case "$ROUNDS" in '' | *[!0-9]* | 0) echo "mirror_traffic: --rounds wants a number above 0" >&2; exit 2 ;; esac

cd "$(dirname "$0")/.."
CLI="$BUILD/cli/autoupdater-cli"
PUBLISH="$BUILD/tools/publish/autoupdater-publish"
if [ ! -x "$CLI" ] || [ ! -x "$PUBLISH" ]; then
  [ -f "$BUILD/CMakeCache.txt" ] ||
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAUTOUPDATER_BUILD_BENCH=OFF
  cmake --build "$BUILD" --target autoupdater-cli autoupdater-publish
fi
CLI=$(cd "$(dirname "$CLI")" && pwd)/autoupdater-cli
PUBLISH=$(cd "$(dirname "$PUBLISH")" && pwd)/autoupdater-publish
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "mirror_traffic: nginx is missing: scripts/setup.sh nginx curl" >&2; exit 1; }
command -v curl >/dev/null || { echo "mirror_traffic: curl is missing: scripts/setup.sh nginx curl" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/mirror-traffic.XXXXXX")
NGINX_PID=""
cleanup() {
  if [ -n "$NGINX_PID" ]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  fi
  if [ "$KEEP" = 1 ]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

PROJECT=Bench
MiB=1048576

# --- The release and its mirror ----------------------------------------------------------------
# Random bytes: nothing on the way can shrink them, so bytes on the wire are the files' own.
mkdir -p "$WORK/release"
for f in "data20.bin 20" "data12.bin 12" "data08.bin 8" "data05.bin 5" "data03.bin 3" "data02.bin 2"; do
  read -r name mb <<<"$f"
  head -c $((mb * MiB)) /dev/urandom >"$WORK/release/$name"
done
TOTAL=$(cat "$WORK/release"/* | wc -c)
"$PUBLISH" publish --project "$PROJECT" --from "$WORK/release" --mirror "$WORK/mirror" >/dev/null
# The curl side fetches exactly what the manifest sends the updater to.
URLNAMES=$(sed -n 's/.*UrlName="\([^"]*\)".*/\1/p' "$WORK/mirror/updater.xml")
[ "$(echo "$URLNAMES" | wc -l)" -eq 6 ] || { echo "mirror_traffic: expected 6 files in the manifest" >&2; exit 1; }

# --- nginx as ourselves, everything it writes inside $WORK --------------------------------------
mkdir -p "$WORK/nginx/tmp"
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
start_nginx() {
  PORT=$(free_port)
  # One worker: $connection then numbers the connections of the whole server, not of a worker.
  # nginx heeds `user` only when started by root, whose workers would otherwise run as nobody
  # and could not read the private temporary folder.
  cat >"$WORK/nginx/nginx.conf" <<EOF
user $(id -un) $(id -gn);
worker_processes 1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 64; }
http {
  default_type application/octet-stream;
  log_format traffic '\$connection\t\$request_method\t\$request_uri\t\$status\t\$body_bytes_sent\t\$bytes_sent\t\$http_user_agent\t\$http_if_none_match';
  access_log $WORK/nginx/access.log traffic;
  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  sendfile on;
  gzip off;
  etag on;
  keepalive_timeout 60;
  keepalive_requests 1000;
  server {
    listen 127.0.0.1:$PORT;
    root $WORK/mirror;
    autoindex off;
  }
}
EOF
  "$NGINX" -p "$WORK/nginx" -e "$WORK/nginx/error.log" -c "$WORK/nginx/nginx.conf" \
    2>"$WORK/nginx/stderr.log" &
  NGINX_PID=$!
  local status
  for _ in $(seq 1 50); do
    status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/updater.xml" || true)
    [ "$status" = 200 ] && return 0
    # Answering, but not with the manifest: another try on another port will not help.
    [ "$status" = 000 ] || { echo "mirror_traffic: nginx answers $status for updater.xml" >&2; tail -n 3 "$WORK/nginx/error.log" >&2; exit 1; }
    kill -0 "$NGINX_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill "$NGINX_PID" 2>/dev/null || true
  wait "$NGINX_PID" 2>/dev/null || true
  NGINX_PID=""
  return 1
}
# Another program may take the port between our probe and nginx's bind: try a few.
started=0
for _ in 1 2 3 4 5; do
  if start_nginx; then started=1; break; fi
done
[ "$started" = 1 ] || { echo "mirror_traffic: nginx did not start:" >&2; tail -n 5 "$WORK/nginx/stderr.log" "$WORK/nginx/error.log" >&2; exit 1; }
BASE="http://127.0.0.1:$PORT/"
LOG="$WORK/nginx/access.log"

# --- Helpers -----------------------------------------------------------------------------------
now_ns() { date +%s%N; }
log_mark() { wc -l <"$LOG"; }
# nginx logs a request once its response has gone out, which may be a moment after the client
# has read it and exited; the log is only read outside the timed parts.
settle() { sleep 0.3; }
# The log lines written since mark $1, to stdout.
log_since() { tail -n +$(($1 + 1)) "$LOG"; }
# requests connections wire_bytes body_bytes of log lines on stdin.
traffic() {
  awk -F'\t' '{ n++; c[$1] = 1; wire += $6; body += $5 }
              END { k = 0; for (i in c) k++; printf "%d %d %d %d\n", n, k, wire, body }'
}
agents() { awk -F'\t' '{ print $7 }' | sort -u | paste -sd, -; }

APP="$WORK/installed"
reset_app() {
  rm -rf "$APP"
  mkdir -p "$APP/Settings"
  # The updater refuses a folder that group or others may write, whatever the umask made.
  chmod 755 "$APP" "$APP/Settings"
  cat >"$APP/Settings/Settings.ini" <<EOF
[SERVER]
Mirror0=$BASE
Mirror1=$BASE
Mirror2=$BASE
[UPDATER]
PName=$PROJECT
EOF
}
CURL_OUT="$WORK/curl"
CURL_ARGS=()
CURL_FILES=()
i=0
for u in $URLNAMES; do
  i=$((i + 1))
  CURL_ARGS+=(-o "$CURL_OUT/$i" "$BASE$u")
  CURL_FILES+=("$CURL_OUT/$i")
done

UPD_T=() CURL_T=() SYNC_T=()
run_updater() {
  reset_app
  local t0 t1 code=0
  t0=$(now_ns)
  "$CLI" install --app-dir "$APP" --project "$PROJECT" >"$WORK/install.out" 2>&1 || code=$?
  t1=$(now_ns)
  if [ "$code" -ne 0 ]; then
    echo "mirror_traffic: autoupdater-cli install exited with $code:" >&2
    cat "$WORK/install.out" >&2
    exit 1
  fi
  for f in "$WORK/release"/*; do
    cmp -s "$f" "$APP/${f##*/}" || { echo "mirror_traffic: installed ${f##*/} differs from the release" >&2; exit 1; }
  done
  UPD_T+=($((t1 - t0)))
}
run_curl() {
  rm -rf "$CURL_OUT"
  mkdir -p "$CURL_OUT"
  local t0 t1 t2 n=0
  t0=$(now_ns)
  curl -s -f "${CURL_ARGS[@]}"
  t1=$(now_ns)
  sync "${CURL_FILES[@]}"
  t2=$(now_ns)
  for u in $URLNAMES; do
    n=$((n + 1))
    cmp -s "$WORK/mirror/$u" "$CURL_OUT/$n" || { echo "mirror_traffic: curl's copy of $u differs" >&2; exit 1; }
  done
  CURL_T+=($((t1 - t0)))
  SYNC_T+=($((t2 - t0)))
}
median_s() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f", m / 1e9 }'; }

echo "release: 6 files, $TOTAL bytes ($((TOTAL / MiB)) MiB) of random bytes, published unpacked"
echo "mirror: nginx $("$NGINX" -v 2>&1 | sed 's/.*nginx\///') at $BASE, world in $WORK ($(df -T "$WORK" | awk 'NR == 2 { print $2 }'))"
echo "cores: $(nproc), load average before: $(cut -d' ' -f1 /proc/loadavg)"

# Warm-up, not timed: the mirror's files come into the page cache, so that no round pays for
# reading them from disk.
for u in $URLNAMES; do cat "$WORK/mirror/$u"; done >/dev/null

# --- Timed rounds, the two sides taking turns --------------------------------------------------
CURL_CONNS=""
for r in $(seq 1 "$ROUNDS"); do
  if [ $((r % 2)) -eq 1 ]; then
    run_updater
    settle; m=$(log_mark); run_curl; settle
    CURL_CONNS="$CURL_CONNS $(log_since "$m" | traffic | cut -d' ' -f2)"
  else
    settle; m=$(log_mark); run_curl; settle
    CURL_CONNS="$CURL_CONNS $(log_since "$m" | traffic | cut -d' ' -f2)"
    run_updater
  fi
  printf '  round %d: updater %.3f s, curl %.3f s, curl + sync %.3f s\n' "$r" \
    "$(echo "${UPD_T[-1]}" | awk '{ print $1 / 1e9 }')" \
    "$(echo "${CURL_T[-1]}" | awk '{ print $1 / 1e9 }')" \
    "$(echo "${SYNC_T[-1]}" | awk '{ print $1 / 1e9 }')"
done
UPD_MED=$(median_s "${UPD_T[@]}")
CURL_MED=$(median_s "${CURL_T[@]}")
SYNC_MED=$(median_s "${SYNC_T[@]}")

# --- Traffic of one update run and of unchanged checks -----------------------------------------
settle
m0=$(log_mark)
run_updater
settle
m1=$(log_mark)
INSTALL_LINES=$(log_since "$m0")
code=0
"$CLI" check --app-dir "$APP" --project "$PROJECT" >"$WORK/check1.out" 2>&1 || code=$?
settle
m2=$(log_mark)
CHECK1_LINES=$(tail -n +$((m1 + 1)) "$LOG" | head -n $((m2 - m1)))
[ "$code" -eq 0 ] || echo "note: the first check after the install exited with $code (expected 0)"
code=0
t0=$(now_ns)
"$CLI" check --app-dir "$APP" --project "$PROJECT" >"$WORK/check2.out" 2>&1 || code=$?
t1=$(now_ns)
CHECK2_S=$(awk -v n=$((t1 - t0)) 'BEGIN { printf "%.3f", n / 1e9 }')
settle
CHECK2_LINES=$(log_since "$m2")
[ "$code" -eq 0 ] || echo "note: the second check after the install exited with $code (expected 0)"

# --- The unchanged check against curl asking the same ------------------------------------------
# The updater's side is a whole autoupdater-cli process (start-up, settings, one conditional
# HEAD); curl's is one process sending the same HEAD with nginx's ETag. Both are answered 304.
ETAG=$(curl -s -I "${BASE}updater.xml" | tr -d '\r' | awk 'tolower($1) == "etag:" { print $2 }')
CHECK_T=() CURLCHECK_T=()
for r in $(seq 1 "$ROUNDS"); do
  t0=$(now_ns)
  "$CLI" check --app-dir "$APP" --project "$PROJECT" >/dev/null 2>&1 || true
  t1=$(now_ns)
  curl -s -o /dev/null -I -H "If-None-Match: $ETAG" "${BASE}updater.xml"
  t2=$(now_ns)
  CHECK_T+=($((t1 - t0)))
  CURLCHECK_T+=($((t2 - t1)))
done
CHECK_MED=$(median_s "${CHECK_T[@]}")
CURLCHECK_MED=$(median_s "${CURLCHECK_T[@]}")
settle

# --- The silent check of the window's updater, when it is built ----------------------------------
# It reads the settings file beside its executable, so a copy goes into the installed folder.
APP_EXE="$BUILD/app/autoupdater"
SILENT_LINES=""
if [ -x "$APP_EXE" ]; then
  cp "$APP_EXE" "$APP/autoupdater"
  settle
  m=$(log_mark)
  code=0
  QT_QPA_PLATFORM=offscreen "$APP/autoupdater" check >"$WORK/silent.out" 2>&1 || code=$?
  settle
  SILENT_LINES=$(log_since "$m")
  rm -f "$APP/autoupdater"
  [ "$code" -eq 0 ] || echo "note: the silent check exited with $code (expected 0)"
fi

# --- A second release: the check that finds it, and the run that fetches its patches ------------
# Each file changes in three places, 64 KiB of new bytes each, as a rebuild that touches a few
# spots would; publish offers patches from release 1 (its default --deltas).
cp -r "$WORK/release" "$WORK/release2"
for f in "$WORK/release2"/*; do
  size=$(stat -c %s "$f")
  for at in 0.1 0.5 0.9; do
    head -c 65536 /dev/urandom |
      dd of="$f" bs=65536 seek="$(awk -v s="$size" -v a="$at" 'BEGIN { printf "%d", s * a }')" \
        oflag=seek_bytes conv=notrunc status=none
  done
done
"$PUBLISH" publish --project "$PROJECT" --from "$WORK/release2" --mirror "$WORK/mirror" \
  >"$WORK/publish2.out"
PATCH_NOTE=$(grep '^patches:' "$WORK/publish2.out" || true)
settle
m=$(log_mark)
code=0
"$CLI" check --app-dir "$APP" --project "$PROJECT" >"$WORK/check3.out" 2>&1 || code=$?
settle
NEWS_LINES=$(log_since "$m")
[ "$code" -eq 1 ] || echo "note: the check after release 2 exited with $code (expected 1)"
m=$(log_mark)
code=0
"$CLI" install --app-dir "$APP" --project "$PROJECT" >"$WORK/install2.out" 2>&1 || code=$?
settle
PATCH_LINES=$(log_since "$m")
[ "$code" -eq 0 ] || { echo "mirror_traffic: the update to release 2 exited with $code:" >&2; cat "$WORK/install2.out" >&2; exit 1; }
for f in "$WORK/release2"/*; do
  cmp -s "$f" "$APP/${f##*/}" || { echo "mirror_traffic: ${f##*/} of release 2 differs" >&2; exit 1; }
done

# What an unchanged check should cost: one HEAD answered 304 with no body.
if [ "$(echo "$CHECK2_LINES" | awk -F'\t' 'NF { n++; if ($2 == "HEAD" && $4 == 304) ok++ } END { print (n == 1 && ok == 1) ? "yes" : "no" }')" != yes ]; then
  echo "note: the second check was not a single HEAD answered 304; its log lines follow"
fi
show_lines() {
  echo "$2"
  echo "$1" | awk -F'\t' '{ printf "    conn %s  %s %s  %s  body %s  wire %s  %s  If-None-Match: %s\n", $1, $2, $3, $4, $5, $6, $7, $8 }'
}
echo
show_lines "$INSTALL_LINES" "access log of one update run (connection, request, status, body and wire bytes, agent, validator sent):"
show_lines "$CHECK1_LINES" "access log of the first check after it:"
show_lines "$CHECK2_LINES" "access log of the second check:"
[ -z "$SILENT_LINES" ] || show_lines "$SILENT_LINES" "access log of the window updater's silent check (unchanged):"
show_lines "$NEWS_LINES" "access log of the check after release 2 was published:"
show_lines "$PATCH_LINES" "access log of the update to release 2 (patches):"

row() {  # label, log lines
  local requests connections wire body
  read -r requests connections wire body < <(echo "$2" | traffic)
  printf '| %s | %s | %s | %s | %s | %s |\n' "$1" "$requests" "$connections" "$wire" "$body" \
    "$(echo "$2" | agents)"
}

echo
echo "Update run against curl, $ROUNDS rounds, medians (wall-clock):"
echo
echo "| side | median s | MB/s |"
echo "|---|---|---|"
printf '| autoupdater-cli install (check, HEAD + GET per file, CRC-32, fsync per file) | %s | %.1f |\n' \
  "$UPD_MED" "$(awk -v t="$TOTAL" -v s="$UPD_MED" 'BEGIN { print t / 1e6 / s }')"
printf '| curl, one process, 6 URLs, no fsync | %s | %.1f |\n' \
  "$CURL_MED" "$(awk -v t="$TOTAL" -v s="$CURL_MED" 'BEGIN { print t / 1e6 / s }')"
printf '| curl as above, then sync of the 6 files | %s | %.1f |\n' \
  "$SYNC_MED" "$(awk -v t="$TOTAL" -v s="$SYNC_MED" 'BEGIN { print t / 1e6 / s }')"
printf '| ratio updater / curl | %.2f | |\n' "$(awk -v a="$UPD_MED" -v b="$CURL_MED" 'BEGIN { print a / b }')"
printf '| ratio updater / (curl + sync) | %.2f | |\n' "$(awk -v a="$UPD_MED" -v b="$SYNC_MED" 'BEGIN { print a / b }')"
echo
echo "curl connections per round:$CURL_CONNS"
echo
echo "Unchanged check against curl, $ROUNDS rounds, medians (wall-clock, both answered 304):"
echo
echo "| side | median s |"
echo "|---|---|"
printf '| autoupdater-cli check (a whole process, one conditional HEAD) | %s |\n' "$CHECK_MED"
printf '| curl -I with If-None-Match (one process, one HEAD) | %s |\n' "$CURLCHECK_MED"
printf '| ratio updater / curl | %.2f |\n' "$(awk -v a="$CHECK_MED" -v b="$CURLCHECK_MED" 'BEGIN { print a / b }')"
echo
echo "Traffic at the mirror (from nginx's access log):"
echo
echo "| what | requests | connections | bytes on the wire | body bytes | User-Agent |"
echo "|---|---|---|---|---|---|"
row "one update run (empty folder)" "$INSTALL_LINES"
row "first check after it" "$CHECK1_LINES"
row "second check (unchanged manifest)" "$CHECK2_LINES"
if [ -n "$SILENT_LINES" ]; then
  row "silent check of the window updater (unchanged manifest)" "$SILENT_LINES"
else
  echo "| silent check of the window updater | not built ($APP_EXE) | | | | |"
fi
row "check after release 2 was published" "$NEWS_LINES"
row "update run release 1 -> 2 (patches)" "$PATCH_LINES"
echo
echo "release 2: ${PATCH_NOTE:-no patches offered}"
echo
echo "the second check took $CHECK2_S s (a whole autoupdater-cli process)"
echo "load average after: $(cut -d' ' -f1 /proc/loadavg)"
