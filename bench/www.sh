#!/bin/sh
# Web proxy benchmark: lighttpd serves 1 KiB objects and a 256 MiB file on
# loopback; ab -c 50 (a new connection per request) and curl fetch them
# directly and through tinyproxy, squid and the engine's WWW proxy, all
# started here from temporary configurations on ephemeral ports. Prints
# each rate with its baseline and the ratio, as bench/run does.
#
#   bench/www.sh                      starts the engine from $BUILD/program
#   bench/www.sh --engine HOST:PORT   uses an engine's WWW proxy already running
#   bench/www.sh --no-engine          tinyproxy and squid only
#
# REQUESTS (default 5000) sets the ab requests per run. Uncached runs ask
# for a URL with a query (no proxy stores those); cache-hit runs ask for the
# same object again after a warming fetch.
set -eu
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
REQUESTS=${REQUESTS:-5000}
CONCURRENCY=50
ENGINE=""
START_ENGINE=1
while [ $# -gt 0 ]; do
  case "$1" in
    --engine) ENGINE=$2; START_ENGINE=0; shift 2 ;;
    --no-engine) START_ENGINE=0; shift ;;
    *) echo "usage: $0 [--engine HOST:PORT | --no-engine]" >&2; exit 2 ;;
  esac
done

for program in lighttpd tinyproxy squid ab curl; do
  if ! command -v "$program" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$program" ]; then
    echo "www.sh: $program is missing (scripts/install-deps.sh --tests installs it)" >&2
    exit 1
  fi
done
PATH="$PATH:/usr/sbin"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pontrix-bench-www-XXXXXX")
PIDS=""
ENGINE_PID=""
cleanup() {
  for pid in $PIDS; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$ENGINE_PID" ]; then
    kill -INT "$ENGINE_PID" 2>/dev/null || true
    i=0
    while kill -0 "$ENGINE_PID" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    kill -9 "$ENGINE_PID" 2>/dev/null || true
  fi
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Waits until something accepts connections on 127.0.0.1:$1.
wait_port() {
  i=0
  while [ $i -lt 200 ]; do
    if /usr/bin/python3 -c "import socket,sys; s=socket.socket(); s.settimeout(0.2); sys.exit(s.connect_ex(('127.0.0.1',$1)))" 2>/dev/null; then
      return 0
    fi
    sleep 0.05
    i=$((i + 1))
  done
  return 1
}

# --- origin server ---------------------------------------------------------------
mkdir -p "$WORK/www"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 > "$WORK/www/object.html"
truncate -s 256M "$WORK/www/big.bin"
ORIGIN_PORT=$(free_port)
cat > "$WORK/lighttpd.conf" <<EOF
server.document-root = "$WORK/www"
server.bind = "127.0.0.1"
server.port = $ORIGIN_PORT
server.errorlog = "$WORK/lighttpd.err"
server.max-connections = 4096
server.max-fds = 8192
mimetype.assign = (".html" => "text/html", ".bin" => "application/octet-stream")
EOF
lighttpd -D -f "$WORK/lighttpd.conf" >/dev/null 2>&1 &
PIDS="$PIDS $!"
wait_port "$ORIGIN_PORT" || { echo "www.sh: lighttpd did not start" >&2; exit 1; }
ORIGIN="http://127.0.0.1:$ORIGIN_PORT"

# --- tinyproxy -------------------------------------------------------------------
TINY_PORT=$(free_port)
cat > "$WORK/tinyproxy.conf" <<EOF
Port $TINY_PORT
Listen 127.0.0.1
Timeout 600
MaxClients 256
LogLevel Critical
LogFile "$WORK/tinyproxy.log"
PidFile "$WORK/tinyproxy.pid"
Allow 127.0.0.1
DisableViaHeader Yes
EOF
tinyproxy -d -c "$WORK/tinyproxy.conf" >/dev/null 2>&1 &
PIDS="$PIDS $!"
wait_port "$TINY_PORT" || { echo "www.sh: tinyproxy did not start" >&2; exit 1; }

# --- squid (memory cache only) ----------------------------------------------------
SQUID_PORT=$(free_port)
cat > "$WORK/squid.conf" <<EOF
http_port 127.0.0.1:$SQUID_PORT
acl localnet src 127.0.0.0/8
http_access allow localnet
http_access deny all
workers 1
memory_cache_shared off
cache_mem 64 MB
maximum_object_size_in_memory 512 KB
access_log none
cache_store_log none
cache_log $WORK/squid-cache.log
pid_filename $WORK/squid.pid
coredump_dir $WORK
netdb_filename none
shutdown_lifetime 0 seconds
refresh_pattern -i (/cgi-bin/|\\?) 0 0% 0
refresh_pattern . 0 20% 4320
EOF
squid -N -f "$WORK/squid.conf" >/dev/null 2>&1 &
PIDS="$PIDS $!"
wait_port "$SQUID_PORT" || { echo "www.sh: squid did not start (see $WORK/squid-cache.log)" >&2; exit 1; }

# --- the engine ----------------------------------------------------------------------
if [ "$START_ENGINE" = 1 ]; then
  PROGRAM_DIR="$BUILD/program"
  if [ -x "$PROGRAM_DIR/PontrixEngine" ] && [ -x "$PROGRAM_DIR/pontrix-sc" ] && [ -x "$PROGRAM_DIR/pontrix-reg" ]; then
    PROGRAM_DIR=$(cd "$PROGRAM_DIR" && pwd)
    export PONTRIX_MACHINE="$WORK/machine"
    mkdir -p "$PONTRIX_MACHINE" "$WORK/engine-cache"
    ENGINE_PORT=$(free_port)
    ROOT='HKEY_LOCAL_MACHINE\SOFTWARE\Orlo Software\Pontrix 2'
    WWW="$ROOT\\Services\\WWW Proxy server"
    RC="$ROOT\\Services\\Remote Control Service"
    {
      "$PROGRAM_DIR/PontrixEngine" -i
      reg() { "$PROGRAM_DIR/pontrix-reg" add "$@"; }
      reg "$RC" ServiceType REG_SZ CRemoteControlService
      reg "$RC" Name REG_SZ "Remote Control Service"
      reg "$RC" PortNumber REG_DWORD 0
      reg "$WWW" ServiceType REG_SZ CWWWService
      reg "$WWW" Name REG_SZ "WWW Proxy server"
      reg "$WWW" Description REG_SZ "WWW Proxy server"
      reg "$WWW" PortNumber REG_DWORD "$ENGINE_PORT"
      reg "$WWW" SpecifiedInterfaceAddress REG_DWORD 1
      reg "$WWW" InterfaceAddress REG_SZ 127.0.0.1
      reg "$WWW" Enabled REG_DWORD 1
      reg "$WWW" LoggingEnabled REG_DWORD 0
      reg "$ROOT\\Cache" CacheDirectory REG_SZ "$WORK/engine-cache"
    } >"$WORK/engine-setup.log" 2>&1 || true
    "$PROGRAM_DIR/pontrix-sc" run PontrixEngine >"$WORK/engine.log" 2>&1 &
    ENGINE_PID=$!
    if wait_port "$ENGINE_PORT"; then
      ENGINE="127.0.0.1:$ENGINE_PORT"
    fi
  fi
fi
if [ -n "$ENGINE" ] && ! curl -s -o /dev/null -m 10 -x "http://$ENGINE" "$ORIGIN/object.html"; then
  ENGINE=""
fi

# --- measuring -----------------------------------------------------------------------
# Requests per second of ab through proxy $1 ("" for direct) for URL $2;
# 0 when requests failed.
ab_rate() {
  proxy_args=""
  [ -n "$1" ] && proxy_args="-X $1"
  # shellcheck disable=SC2086
  out=$(ab -q -n "$REQUESTS" -c "$CONCURRENCY" -s 30 $proxy_args "$2" 2>&1) || { echo 0; return; }
  failed=$(printf '%s\n' "$out" | sed -n 's/^Failed requests: *\([0-9]*\).*/\1/p')
  non2xx=$(printf '%s\n' "$out" | sed -n 's/^Non-2xx responses: *\([0-9]*\).*/\1/p')
  if [ "${failed:-1}" != 0 ] || [ -n "$non2xx" ]; then
    echo 0
    return
  fi
  printf '%s\n' "$out" | sed -n 's/^Requests per second: *\([0-9.]*\).*/\1/p'
}

# Bytes per second of a curl download through proxy $1 ("" for direct), the
# better of two; 0 when a download came short.
download_rate() {
  proxy_args=""
  [ -n "$1" ] && proxy_args="-x http://$1"
  for attempt in 1 2; do
    # shellcheck disable=SC2086
    curl -s -o /dev/null -m 300 -w '%{speed_download} %{size_download}\n' $proxy_args "$ORIGIN/big.bin" || echo "0 0"
  done | awk '$2 != 268435456 { short = 1 } $1 > best { best = $1 } END { print short ? 0 : best + 0 }'
}

# Warns when proxy $1 did not answer the object from its cache.
expect_hit() {
  if ! curl -s -D - -o /dev/null -x "http://$1" "$HIT" | grep -qi '^X-Cache: HIT'; then
    echo "www.sh: note: $2 did not report a cache hit" >&2
  fi
}

# The line bench/run's drivers print: name, rate, baseline rate, ratio.
report() {
  awk -v name="$1" -v rate="$2" -v base="$3" -v unit="$4" 'BEGIN {
    ratio = base > 0 ? rate / base : 0
    printf "%-48s %14.1f %s/s  baseline %14.1f %s/s  ratio %.4f\n", name, rate, unit, base, unit, ratio }'
}

not_available() {
  printf '%-48s %s\n' "$1" "not available (no engine WWW proxy)"
}

UNCACHED="$ORIGIN/object.html?uncached"
HIT="$ORIGIN/object.html"
TINY="127.0.0.1:$TINY_PORT"
SQUID="127.0.0.1:$SQUID_PORT"

direct=$(ab_rate "" "$UNCACHED")
tiny=$(ab_rate "$TINY" "$UNCACHED")
squid_uncached=$(ab_rate "$SQUID" "$UNCACHED")
report "www 1KiB uncached: tinyproxy vs direct" "$tiny" "$direct" req
report "www 1KiB uncached: squid vs tinyproxy" "$squid_uncached" "$tiny" req
if [ -n "$ENGINE" ]; then
  engine_uncached=$(ab_rate "$ENGINE" "$UNCACHED")
  report "www 1KiB uncached: engine vs tinyproxy" "$engine_uncached" "$tiny" req
else
  not_available "www 1KiB uncached: engine vs tinyproxy"
fi

curl -s -o /dev/null -x "http://$SQUID" "$HIT"
expect_hit "$SQUID" squid
squid_hits=$(ab_rate "$SQUID" "$HIT")
report "www 1KiB cache hits: squid vs direct" "$squid_hits" "$direct" req
if [ -n "$ENGINE" ]; then
  curl -s -o /dev/null -x "http://$ENGINE" "$HIT"
  curl -s -o /dev/null -x "http://$ENGINE" "$HIT"
  if [ -n "$ENGINE_PID" ] && [ ! -s "$WORK/engine-cache/cache.idx" ]; then
    echo "www.sh: note: the engine did not store the object" >&2
  fi
  engine_hits=$(ab_rate "$ENGINE" "$HIT")
  report "www 1KiB cache hits: engine vs squid" "$engine_hits" "$squid_hits" req
else
  not_available "www 1KiB cache hits: engine vs squid"
fi

big_direct=$(download_rate "")
report "www 256MiB download: tinyproxy vs direct" "$(download_rate "$TINY")" "$big_direct" B
report "www 256MiB download: squid vs direct" "$(download_rate "$SQUID")" "$big_direct" B
if [ -n "$ENGINE" ]; then
  report "www 256MiB download: engine vs direct" "$(download_rate "$ENGINE")" "$big_direct" B
else
  not_available "www 256MiB download: engine vs direct"
fi
