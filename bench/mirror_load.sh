#!/bin/bash
# How many unchanged checks one nginx worker answers per second: ApacheBench (ab) sends, from N
# concurrent clients for a fixed time, the request an updater's unchanged check sends (HEAD of
# updater.xml with the ETag it kept, answered 304), on loopback. A bounded load test for
# docs/scale.md, not a test: four runs of --seconds each.
#   bench/mirror_load.sh [--seconds S] [--clients N] [BUILD_DIR]   (defaults: 10 s, 50, build)
# Needs nginx and ab (scripts/setup.sh nginx apache2-utils); autoupdater-publish is built in
# BUILD_DIR when missing.
set -eu

usage() {
  cat <<'EOF'
Usage: bench/mirror_load.sh [--seconds S] [--clients N] [BUILD_DIR]

Publishes a release of 6 small files into a mirror served by one nginx worker on 127.0.0.1, then
runs ab for S seconds with N concurrent clients, four times:
  - the unchanged check, a new connection per check (as each autoupdater-cli process opens one);
  - the unchanged check on kept connections (as a CDN's edge talks to its origin);
  - a check without validators, GET of the whole manifest on a new connection;
  - the unchanged check over HTTPS, a new connection and a full TLS handshake per check
    (ECDSA P-256 certificate; ab resumes no sessions).
Reports requests per second and the nginx worker's CPU time per request (from /proc), which
says what one core would answer whatever else the machine is doing.

  --seconds S  length of each run (1 to 15, default 10)
  --clients N  concurrent clients (1 to 500, default 50)
  BUILD_DIR    CMake build folder (default: $BUILD_DIR or "build")
EOF
}

SECONDS_EACH=10
CLIENTS=50
BUILD="${BUILD_DIR:-build}"
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --seconds) [ $# -ge 2 ] || { usage >&2; exit 2; }; SECONDS_EACH="$2"; shift 2 ;;
    --clients) [ $# -ge 2 ] || { usage >&2; exit 2; }; CLIENTS="$2"; shift 2 ;;
    -*) echo "mirror_load: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) BUILD="$1"; shift ;;
  esac
done
case "$SECONDS_EACH" in '' | *[!0-9]*) SECONDS_EACH=0 ;; esac
case "$CLIENTS" in '' | *[!0-9]*) CLIENTS=0 ;; esac
# The machine is shared: the runs stay short whatever is asked.
[ "$SECONDS_EACH" -ge 1 ] && [ "$SECONDS_EACH" -le 15 ] || { echo "mirror_load: --seconds wants 1 to 15" >&2; exit 2; }
[ "$CLIENTS" -ge 1 ] && [ "$CLIENTS" -le 500 ] || { echo "mirror_load: --clients wants 1 to 500" >&2; exit 2; }

cd "$(dirname "$0")/.."
PUBLISH="$BUILD/tools/publish/autoupdater-publish"
if [ ! -x "$PUBLISH" ]; then
  [ -f "$BUILD/CMakeCache.txt" ] ||
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAUTOUPDATER_BUILD_BENCH=OFF
  cmake --build "$BUILD" --target autoupdater-publish
fi
PUBLISH=$(cd "$(dirname "$PUBLISH")" && pwd)/autoupdater-publish
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "mirror_load: nginx is missing: scripts/setup.sh nginx apache2-utils" >&2; exit 1; }
command -v ab >/dev/null || { echo "mirror_load: ab is missing: scripts/setup.sh nginx apache2-utils" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/mirror-load.XXXXXX")
NGINX_PID=""
cleanup() {
  if [ -n "$NGINX_PID" ]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The same six names as bench/mirror_traffic.sh, small: only the manifest matters here.
mkdir -p "$WORK/release"
for name in data20.bin data12.bin data08.bin data05.bin data03.bin data02.bin; do
  head -c 4096 /dev/urandom >"$WORK/release/$name"
done
"$PUBLISH" publish --project Bench --from "$WORK/release" --mirror "$WORK/mirror" >/dev/null

mkdir -p "$WORK/nginx/tmp"
# A certificate of its own for the HTTPS run: an ECDSA P-256 key, as most sites use now.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -keyout "$WORK/nginx/key.pem" -out "$WORK/nginx/cert.pem" 2>/dev/null
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
PORT=$(free_port)
TLS_PORT=$(free_port)
# One worker, and no access log: the figure is what the worker itself costs.
cat >"$WORK/nginx/nginx.conf" <<EOF
user $(id -un) $(id -gn);
worker_processes 1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  sendfile on;
  gzip off;
  etag on;
  keepalive_timeout 60;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$PORT backlog=4096;
    listen 127.0.0.1:$TLS_PORT ssl backlog=4096;
    ssl_certificate $WORK/nginx/cert.pem;
    ssl_certificate_key $WORK/nginx/key.pem;
    root $WORK/mirror;
    add_header Cache-Control "no-cache";
  }
}
EOF
"$NGINX" -p "$WORK/nginx" -e "$WORK/nginx/error.log" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
URL="http://127.0.0.1:$PORT/updater.xml"
for _ in $(seq 1 50); do
  curl -s -o /dev/null "$URL" && break
  sleep 0.1
done
WORKER=$(pgrep -P "$(cat "$WORK/nginx/nginx.pid")" | head -n 1)
[ -n "$WORKER" ] || { echo "mirror_load: nginx did not start" >&2; cat "$WORK/nginx/error.log" >&2; exit 1; }
ETAG=$(curl -sI "$URL" | tr -d '\r' | sed -n 's/^[Ee][Tt]ag: //p')
SIZE=$(stat -c %s "$WORK/mirror/updater.xml")
TICKS=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$WORKER/stat"; }

echo "nginx $("$NGINX" -v 2>&1 | sed 's/.*nginx\///'), one worker; ab, $CLIENTS clients, $SECONDS_EACH s a run"
echo "manifest: $SIZE bytes, ETag $ETAG"
echo "cores: $(nproc), load average before: $(cut -d' ' -f1 /proc/loadavg)"
echo
echo "| request | connections | requests/s | answers | worker CPU ms per 1000 | per core (1 / CPU) |"
echo "|---|---|---|---|---|---|"
run() {  # label, connection label, URL, ab options...
  local label="$1" conns="$2" url="$3"
  shift 3
  local before after out rate done_n codes
  before=$(cpu_ticks)
  # -n after -t: ab's time limit otherwise stops at 50,000 requests.
  out=$(ab -q -t "$SECONDS_EACH" -n 100000000 -c "$CLIENTS" -H "User-Agent: Autoupdater/1.0.0" "$@" "$url" 2>&1)
  after=$(cpu_ticks)
  rate=$(echo "$out" | awk '/^Requests per second/ { print $4 }')
  done_n=$(echo "$out" | awk '/^Complete requests/ { print $3 }')
  codes=$(echo "$out" | awk '/^Non-2xx responses/ { n = $3 } /^Failed requests/ { f = $3 } END { printf "non-2xx %d, failed %d", n, f }')
  awk -v l="$label" -v c="$conns" -v r="$rate" -v n="$done_n" -v t="$((after - before))" -v hz="$TICKS" -v k="$codes" \
    'BEGIN { ms = n > 0 ? t * 1000 / hz / n * 1000 : 0; per_core = ms > 0 ? 1e6 / ms : 0;
             printf "| %s | %s | %.0f | %d (%s) | %.1f | %.0f/s |\n", l, c, r, n, k, ms, per_core }'
}
run "HEAD updater.xml, If-None-Match (304)" "one per check" "$URL" -i -H "If-None-Match: $ETAG"
run "HEAD updater.xml, If-None-Match (304)" "kept (keep-alive)" "$URL" -k -i -H "If-None-Match: $ETAG"
run "GET updater.xml, no validator (200, $SIZE B)" "one per check" "$URL"
run "HEAD updater.xml over HTTPS, If-None-Match (304)" "one per check, full TLS 1.2 handshake" \
  "https://127.0.0.1:$TLS_PORT/updater.xml" -f TLS1.2 -i -H "If-None-Match: $ETAG"
echo
echo "load average after: $(cut -d' ' -f1 /proc/loadavg)"
