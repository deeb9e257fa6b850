#!/usr/bin/env bash
# Side-by-side figures of `zelsv serve` and nginx on the same data folder,
# over alternating rounds (min and median of each):
#   4 KiB whole files and 64 KiB random byte ranges (requests/s, wrk),
#   one 1 GiB file (GB/s, zelsv-bench-fetch), 64 concurrent 16 MiB downloads (GB/s, wrk),
#   the system calls of a 4 KiB request (perf, all of the server's threads),
#   a 256 MiB upload (MB/s beside `dd conv=fsync`, and the server's peak
#   memory), a client's latency while 10,000 idle connections are open.
#
#   bash bench/http/run.sh [ROUNDS]
# Settings: ZELSV_BENCH_BIN (the folder of zelsv, ZelSv2.so and pages; by
# default the build's bin/, built first), ZELSV_BENCH_DIR (the work folder,
# by default a fresh one under /tmp), ZELSV_BENCH_IDLE (idle connections,
# default 10000), ZELSV_BENCH_SECONDS (per wrk run, default 5).
# Loopback only, on two free ports (or ZELSV_BENCH_PORT and
# ZELSV_BENCH_NGINX_PORT). ZELSV_BENCH_SERVER_CPUS and ZELSV_BENCH_CLIENT_CPUS
# (taskset lists, e.g. 0,1 and 2,3) pin both servers and the clients; nginx
# then runs one worker per server CPU. ZELSV_BENCH_BEFORE (the bin/ folder of
# an earlier build) runs that build too, in the same rounds, and the table
# gains its medians and the ratio of this build to it.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
ROUNDS=${1:-3}
SECONDS_PER_RUN=${ZELSV_BENCH_SECONDS:-5}
IDLE=${ZELSV_BENCH_IDLE:-10000}
# Two free ports on 127.0.0.1 unless given (ZELSV_BENCH_PORT, ZELSV_BENCH_NGINX_PORT).
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

need=()
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
command -v wrk >/dev/null 2>&1 || need+=(wrk)
command -v curl >/dev/null 2>&1 || need+=(curl)
command -v python3 >/dev/null 2>&1 || need+=(python3)
command -v perf >/dev/null 2>&1 || need+=(linux-perf)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
SERVER_CPUS=${ZELSV_BENCH_SERVER_CPUS:-}
CLIENT_CPUS=${ZELSV_BENCH_CLIENT_CPUS:-}
on_server() { if [ -n "$SERVER_CPUS" ]; then taskset -c "$SERVER_CPUS" "$@"; else "$@"; fi; }
on_client() { if [ -n "$CLIENT_CPUS" ]; then taskset -c "$CLIENT_CPUS" "$@"; else "$@"; fi; }
NGINX_WORKERS=auto
[ -n "$SERVER_CPUS" ] && NGINX_WORKERS=$(taskset -c "$SERVER_CPUS" nproc)
ZPORT=${ZELSV_BENCH_PORT:-$(free_port)}
NPORT=${ZELSV_BENCH_NGINX_PORT:-$(free_port)}
while [ "$NPORT" = "$ZPORT" ]; do NPORT=$(free_port); done

if [ ! -f "$ROOT/build/build.ninja" ]; then
  bash "$ROOT/scripts/deps.sh"
  cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
ninja -C "$ROOT/build" -j4 zelsv ZelSv2 zelsv-bench-uploadbody zelsv-bench-fetch >/dev/null
BIN=${ZELSV_BENCH_BIN:-$ROOT/build/bin}
BEFORE=${ZELSV_BENCH_BEFORE:-}
UPLOADBODY=$ROOT/build/bench/zelsv-bench-uploadbody
FETCH=$ROOT/build/bench/zelsv-bench-fetch

# 10,000 idle connections and the servers' own descriptors.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((IDLE + 1000)) ]; then
  echo "descriptor limit $(ulimit -n) is below $((IDLE + 1000)): fewer idle connections" >&2
  IDLE=$(( $(ulimit -n) - 1000 ))
fi

W=${ZELSV_BENCH_DIR:-$(mktemp -d /tmp/zelsv-bench.XXXXXX)}
# Figures of this run only (the data files are kept for the next).
rm -rf "$W/results"
mkdir -p "$W/data" "$W/lib" "$W/nginx" "$W/results"
# nginx's workers run as another user when it is started as root: they must
# reach the data and their temporary folders (mktemp makes the folder 0700).
chmod 755 "$W" "$W/data" "$W/nginx"
DATA=$W/data
ZPID=""; NPID=""; IDLEPID=""
cleanup() {
  [ -n "$IDLEPID" ] && kill "$IDLEPID" 2>/dev/null || true
  [ -n "$ZPID" ] && kill "$ZPID" 2>/dev/null && wait "$ZPID" 2>/dev/null || true
  [ -f "$W/nginx/nginx.pid" ] && kill "$(cat "$W/nginx/nginx.pid")" 2>/dev/null || true
}
trap cleanup EXIT

echo "work folder: $W"
[ -f "$DATA/small.dat" ] || head -c 4096 /dev/urandom > "$DATA/small.dat"
[ -f "$DATA/range.dat" ] || head -c $((64 << 20)) /dev/urandom > "$DATA/range.dat"
[ -f "$DATA/mid.dat" ] || head -c $((16 << 20)) /dev/urandom > "$DATA/mid.dat"
[ -f "$DATA/big.dat" ] || { head -c $((64 << 20)) /dev/urandom > "$W/chunk"; for i in $(seq 16); do cat "$W/chunk"; done > "$DATA/big.dat"; rm -f "$W/chunk"; }
if [ ! -f "$W/upload.body" ]; then
  head -c $((256 << 20)) /dev/urandom > "$W/upload.data"
  "$UPLOADBODY" up.dat bench bench $((256 << 20)) > "$W/upload.body"
  cat "$W/upload.data" >> "$W/upload.body"
  rm -f "$W/upload.data"
fi
UPLOAD_BYTES=$(stat -c %s "$W/upload.body")

# The component keeps its settings and daily log beside itself: a copy of
# its own, registered in a registry store of the benchmark's.
register_build() {  # bin folder, its own lib folder, its registry
  mkdir -p "$2"
  cp "$1/ZelSv2.so" "$2/"
  cp "$1"/libzelsv_platform.so "$2/" 2>/dev/null || true
  ZELSV_REGISTRY=$3 LD_LIBRARY_PATH=$1 "$1/zelsv" register "$2/ZelSv2.so" >/dev/null
}
register_build "$BIN" "$W/lib" "$W/registry"
[ -n "$BEFORE" ] && register_build "$BEFORE" "$W/lib-before" "$W/registry-before"

cat > "$W/nginx/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;
worker_processes $NGINX_WORKERS;
pid $W/nginx/nginx.pid;
error_log $W/nginx/error.log;
events { worker_connections 16384; }
worker_rlimit_nofile 40000;
http {
  access_log off;
  sendfile on;
  # TCP_CORK (tcp_nopush) holds the last partial segment of a byte-range
  # answer for the delayed ACK on loopback: 40 ms per request, which made
  # nginx's 64 KiB ranges 1.8k requests/s instead of 22k.
  tcp_nopush off;
  tcp_nodelay on;
  keepalive_timeout 75s;
  keepalive_requests 1000000;
  client_body_temp_path $W/nginx/body;
  proxy_temp_path $W/nginx/proxy; fastcgi_temp_path $W/nginx/fastcgi;
  uwsgi_temp_path $W/nginx/uwsgi; scgi_temp_path $W/nginx/scgi;
  server {
    listen 127.0.0.1:$NPORT;
    root $DATA;
    location = /upload {
      client_max_body_size 0;
      client_body_in_file_only clean;
      echo_read_request_body;
      echo ok;
    }
  }
}
CONF
[ -f /usr/lib/nginx/modules/ngx_http_echo_module.so ] || sed -i '/ngx_http_echo_module/d; /echo_read_request_body/d; s/echo ok;/return 200;/' "$W/nginx/nginx.conf"

wait_port() {
  for _ in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.05
  done
  echo "nothing answers on port $1" >&2; return 1
}
start_zelsv() {  # [the build: zelsv (this one) or before]
  local bin=$BIN registry=$W/registry
  [ "${1:-zelsv}" = before ] && bin=$BEFORE registry=$W/registry-before
  # (taskset runs the server in its own place: $! is the server's pid.)
  ZELSV_REGISTRY=$registry ZELSV_DATA=$DATA ZELSV_UPLOAD_USER=bench ZELSV_UPLOAD_PASS=bench LD_LIBRARY_PATH=$bin \
    ${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} "$bin/zelsv" serve --listen 127.0.0.1:$ZPORT --pages "$bin/pages" > "$W/zelsv.out" 2>&1 &
  ZPID=$!
  wait_port $ZPORT
}
stop_zelsv() { kill "$ZPID" 2>/dev/null || true; wait "$ZPID" 2>/dev/null || true; ZPID=""; }
start_nginx() { on_server "$NGINX" -c "$W/nginx/nginx.conf" -p "$W/nginx" 2>/dev/null; wait_port $NPORT; }
stop_nginx() {
  local pid; pid=$(cat "$W/nginx/nginx.pid" 2>/dev/null || true)
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  true
}

# wrk scripts: the request (a fixed path or a random range) and a summary
# line "requests/s bytes/s errors".
cat > "$W/report.lua" <<'LUA'
done = function(summary, latency, requests)
  local s = summary.duration / 1e6
  local e = summary.errors
  io.write(string.format("RESULT %.1f %.1f %d %.2f %d\n", summary.requests / s, summary.bytes / s,
    e.connect + e.read + e.write + e.status + e.timeout, latency:percentile(99) / 1000, summary.requests))
end
LUA
cat > "$W/count.lua" <<'LUA'
done = function(summary, latency, requests)
  io.write(string.format("COUNT %d\n", summary.requests))
end
LUA
cat > "$W/range_zelsv.lua" <<'LUA'
math.randomseed(os.time())
request = function()
  local o = math.random(0, 16367) * 4096 + math.random(0, 4095)  -- the whole 64 KiB inside the file
  return wrk.format("GET", string.format("/download?path=range$%X$10000.dat", o))
end
LUA
cat "$W/report.lua" >> "$W/range_zelsv.lua"
cat > "$W/range_nginx.lua" <<'LUA'
math.randomseed(os.time())
request = function()
  local o = math.random(0, 16367) * 4096 + math.random(0, 4095)  -- the whole 64 KiB inside the file
  return wrk.format("GET", "/range.dat", {Range = string.format("bytes=%d-%d", o, o + 65535)})
end
LUA
cat "$W/report.lua" >> "$W/range_nginx.lua"

# Idle connections: opened, held, closed when the helper is killed.
cat > "$W/idle.py" <<'PY'
import resource, socket, sys, time
n, port = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
for i in range(n):
    s = socket.socket()
    s.connect(("127.0.0.1", port))
    held.append(s)
print("open", len(held), flush=True)
time.sleep(3600)
PY

record() { echo "$3" >> "$W/results/$1.$2"; }

# CPU time (user and system, in clock ticks) of the servers' processes.
cpu_ticks() {  # pid list
  local p t=0
  for p in $1; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0))); done
  echo $t
}

wrk_run() {  # server name, url, script, [connections] -> "req/s bytes/s errors p99-ms requests"
  # 16 MiB answers to 64 connections take longer than wrk's 2 s default.
  on_client wrk -t4 -c"${4:-64}" -d"${SECONDS_PER_RUN}s" --timeout 30s -s "$3" "$2" 2>/dev/null |
    awk '/^RESULT/ {print $2, $3, $4, $5, $6}'
}

server_pids() {  # server name
  if [ "$1" != nginx ]; then echo "$ZPID"; else pgrep -P "$(cat "$W/nginx/nginx.pid")" | tr '\n' ' '; fi
}

# System calls the server makes per request (all its threads or worker
# processes, during a wrk run of 4 KiB requests), from perf's count of
# raw_syscalls:sys_enter; "-" where perf cannot count.
syscalls_run() {  # url, pid list -> calls per request
  local out="$W/perf.out" n count
  rm -f "$out"
  perf stat -x, -e raw_syscalls:sys_enter -p "$(echo $2 | tr ' ' ',')" -o "$out" &
  local perfpid=$!
  sleep 0.3
  n=$(on_client wrk -t4 -c64 -d"${SECONDS_PER_RUN}s" --timeout 30s -s "$W/count.lua" "$1" 2>/dev/null | awk '/^COUNT/ {print $2}')
  kill -INT "$perfpid" 2>/dev/null; wait "$perfpid" 2>/dev/null || true
  count=$(awk -F, '/raw_syscalls/ {print $1}' "$out" 2>/dev/null)
  case "$count" in ''|*[!0-9]*) echo "-"; return ;; esac
  awk -v c="$count" -v n="${n:-0}" 'BEGIN {if (n > 0) printf "%.1f", c / n; else print "-"}'
}

measure() {  # server name, port
  local name=$1 port=$2 base="http://127.0.0.1:$2" small range mid r
  if [ "$name" != nginx ]; then
    small="$base/download?path=small.dat"; mid="$base/download?path=mid.dat"; big="/download?path=big.dat"
    range="$W/range_zelsv.lua"; upload="$base/upload"
  else
    small="$base/small.dat"; mid="$base/mid.dat"; big="/big.dat"; range="$W/range_nginx.lua"; upload="$base/upload"
  fi
  # Warm-up: the page host's first pages and the file cache.
  curl -s -o /dev/null "$small"; cat "$DATA/big.dat" > /dev/null
  local pids t0 t1 c hz
  pids=$(server_pids "$name"); hz=$(getconf CLK_TCK)
  for c in 16 64 256; do
    t0=$(cpu_ticks "$pids")
    r=$(wrk_run "$name" "$small" "$W/report.lua" $c)
    t1=$(cpu_ticks "$pids")
    record "p99_$c" "$name" "$(echo "$r" | awk '{print $4}')"
    if [ $c = 64 ]; then
      record small "$name" "$(echo "$r" | awk '{print $1}')"
      record cpu "$name" "$(echo "$r" | awk -v t=$((t1 - t0)) -v hz="$hz" '{if ($5 > 0) printf "%.1f", t / hz * 1e6 / $5}')"
    fi
    echo "  $name 4 KiB, $c connections: $r (CPU $((t1 - t0)) ticks)"
  done
  r=$(syscalls_run "$small" "$pids"); [ "$r" != - ] && record syscalls "$name" "$r"
  echo "  $name system calls per 4 KiB request: $r"
  r=$(wrk_run "$name" "$base/" "$range"); record range "$name" "$(echo "$r" | awk '{print $1}')"
  echo "  $name 64 KiB ranges: $r"
  # curl's 16 KiB reads would set the pace of both servers here.
  r=$(on_client "$FETCH" "$port" "$big")
  record big "$name" "$(echo "$r" | awk '{printf "%.3f", $2 / 1e9}')"
  echo "  $name 1 GiB: $r"
  r=$(wrk_run "$name" "$mid" "$W/report.lua"); record mid "$name" "$(echo "$r" | awk '{printf "%.3f", $2 / 1e9}')"
  echo "  $name 64 x 16 MiB: $r"
}

measure_upload() {  # server name, url, pid list (for the peak memory), warm-up url
  local r
  # The server runs afresh for the upload, so that its peak memory is the
  # upload's; a first request beforehand keeps the start-up of the page
  # host and of the component (whose first settings read takes the settings
  # lock files, with their pause of 50 to 249 ms) out of the upload's time.
  curl -s -o /dev/null "$4"
  r=$(curl -s -o "$W/upload.answer" -w '%{http_code} %{time_total}' -H 'Expect:' --data-binary @"$W/upload.body" "$2")
  record upload "$1" "$(echo "$r" | awk -v b="$UPLOAD_BYTES" '{printf "%.1f", b / $2 / 1e6}')"
  local peak=0 p kb
  for p in $3; do
    kb=$(awk '/VmHWM/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    [ "$kb" -gt "$peak" ] && peak=$kb
  done
  record uploadmem "$1" "$((peak / 1024))"
  echo "  $1 upload: $r ($(head -c 60 "$W/upload.answer")), peak memory $((peak / 1024)) MiB"
  rm -f "$DATA"/up*.dat* 2>/dev/null || true
}

measure_idle() {  # server name, url of a 4 KiB file, port
  python3 "$W/idle.py" "$IDLE" "$3" > "$W/idle.out" 2>&1 &
  IDLEPID=$!
  while ! grep -q '^open' "$W/idle.out" 2>/dev/null; do
    kill -0 "$IDLEPID" 2>/dev/null || { echo "  idle connections failed: $(cat "$W/idle.out")"; IDLEPID=""; return; }
    sleep 0.1
  done
  local worst=0 r ms codes=""
  for _ in 1 2 3 4 5; do
    r=$(curl -s -o /dev/null -m 120 -w '%{http_code} %{time_total}' "$2" || echo "000 120")
    codes="$codes ${r%% *}"
    ms=$(echo "$r" | awk '{printf "%d", $2 * 1000}')
    [ "$ms" -gt "$worst" ] && worst=$ms
  done
  record idle "$1" "$worst"
  echo "  $1 beside $(cat "$W/idle.out"): worst of 5 $worst ms, statuses$codes"
  kill "$IDLEPID" 2>/dev/null; wait "$IDLEPID" 2>/dev/null || true; IDLEPID=""
}

dd_upload() {
  local start end
  start=$(date +%s.%N)
  dd if="$W/upload.body" of="$DATA/dd.out" bs=1M conv=fsync 2>/dev/null
  end=$(date +%s.%N)
  record upload dd "$(awk -v b="$UPLOAD_BYTES" -v s="$start" -v e="$end" 'BEGIN {printf "%.1f", b / (e - s) / 1e6}')"
  rm -f "$DATA/dd.out"
}

for round in $(seq "$ROUNDS"); do
  echo "round $round"
  order="zelsv nginx${BEFORE:+ before}"; [ $((round % 2)) -eq 0 ] && order="${BEFORE:+before }nginx zelsv"
  for s in $order; do
    if [ "$s" != nginx ]; then
      start_zelsv "$s"; measure "$s" $ZPORT; measure_idle "$s" "http://127.0.0.1:$ZPORT/download?path=small.dat" $ZPORT
      stop_zelsv
      start_zelsv "$s"; measure_upload "$s" "http://127.0.0.1:$ZPORT/upload" "$ZPID" "http://127.0.0.1:$ZPORT/download?path=small.dat"; stop_zelsv
    else
      start_nginx; measure nginx $NPORT; measure_idle nginx "http://127.0.0.1:$NPORT/small.dat" $NPORT
      stop_nginx
      start_nginx; measure_upload nginx "http://127.0.0.1:$NPORT/upload" "$(pgrep -P "$(cat "$W/nginx/nginx.pid")" | tr '\n' ' ')" "http://127.0.0.1:$NPORT/small.dat"
      stop_nginx
    fi
  done
  dd_upload
done

stats() {  # file -> "min median"
  sort -g "$1" | awk '{v[NR] = $1} END {if (NR == 0) {print "- -"; exit} m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print v[1], m}'
}
echo
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}'; }
if [ -n "$BEFORE" ]; then
  printf '%-34s %22s %22s %8s %16s %8s\n' "measure" "zelsv min / median" "nginx min / median" "ratio" "before median" "/before"
else
  printf '%-34s %22s %22s %8s\n' "measure" "zelsv min / median" "nginx min / median" "ratio"
fi
row() {  # key, label, [other]
  local z n zm nm b bm other=${3:-nginx}
  z=$(stats "$W/results/$1.zelsv"); n=$(stats "$W/results/$1.$other")
  zm=${z#* }; nm=${n#* }
  if [ -n "$BEFORE" ]; then
    b=$(stats "$W/results/$1.before"); bm=${b#* }
    printf '%-34s %22s %22s %8s %16s %8s\n' "$2" "$z" "$n" "$(ratio "$zm" "$nm")" "${bm%% *}" \
      "$(ratio "$zm" "${bm%% *}")"
  else
    printf '%-34s %22s %22s %8s\n' "$2" "$z" "$n" "$(ratio "$zm" "$nm")"
  fi
}
row small "4 KiB whole (req/s)"
row cpu "CPU per 4 KiB request (us)"
row p99_16 "4 KiB p99, 16 connections (ms)"
row p99_64 "4 KiB p99, 64 connections (ms)"
row p99_256 "4 KiB p99, 256 connections (ms)"
row syscalls "system calls per 4 KiB request"
row range "64 KiB random ranges (req/s)"
row big "1 GiB file (GB/s)"
row mid "64 x 16 MiB (GB/s)"
row upload "256 MiB upload (MB/s)"
printf '%-34s %22s\n' "  dd conv=fsync (MB/s)" "$(stats "$W/results/upload.dd")"
row upload "256 MiB upload vs dd (MB/s)" dd
row uploadmem "upload peak memory (MiB)"
row idle "latency beside $IDLE idle (ms, worst)"
