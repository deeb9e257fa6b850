#!/usr/bin/env bash
# CPU per page of `zelsv serve` and where it goes (perf): the share that
# goes to putting the page's Lua state back (the children of
# RestorePristine) and the share of the script's calls of automation
# objects (the children of the bridge's member access and method calls,
# less the component's own work in its Invoke), over alternating rounds of
# one or more builds (median of the rounds):
#
#   bash bench/pages/run.sh [BIN_DIR...]
#
# ZELSV_BENCH_PAGE picks the page: "hello" (default) writes five bytes;
# "download" is the shipped /download?path=small.dat of a 4 KiB file,
# through the build's ZelSv2.so (registered in a registry store of the
# benchmark's).
#
# Each BIN_DIR holds a zelsv (default: the build's bin/); for "download"
# also ZelSv2.so and the shipped pages. The server runs
# one worker pinned to ZELSV_BENCH_SERVER_CPUS (default 0), wrk with four
# connections to ZELSV_BENCH_CLIENT_CPUS (default 1) for
# ZELSV_BENCH_SECONDS (default 5) per round; ZELSV_BENCH_ROUNDS rounds
# (default 3). CPU per page is the server's user and system time over the
# requests wrk completed.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BINS=("$@")
[ ${#BINS[@]} -gt 0 ] || BINS=("$ROOT/build/bin")
SERVER_CPUS=${ZELSV_BENCH_SERVER_CPUS:-0}
CLIENT_CPUS=${ZELSV_BENCH_CLIENT_CPUS:-1}
SECONDS_PER_RUN=${ZELSV_BENCH_SECONDS:-5}
ROUNDS=${ZELSV_BENCH_ROUNDS:-3}
for tool in wrk perf python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
WORK=$(mktemp -d /tmp/zelsv-pagebench-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
PAGE=${ZELSV_BENCH_PAGE:-hello}
mkdir -p "$WORK/pages/lib" "$WORK/data"
echo "Response.Write('hello')" > "$WORK/pages/hello.lua"
case "$PAGE" in
  hello) URL_PATH=/hello ;;
  download)
    URL_PATH="/download?path=small.dat"
    head -c 4096 /dev/urandom > "$WORK/data/small.dat"
    # Each build's component keeps its settings and daily log beside
    # itself: a copy of its own, registered in a store of its own.
    n=0
    for bin in "${BINS[@]}"; do
      n=$((n + 1))
      mkdir -p "$WORK/lib$n"
      cp "$bin/ZelSv2.so" "$WORK/lib$n/"
      cp "$bin"/libzelsv_platform.so "$WORK/lib$n/" 2>/dev/null || true
      ZELSV_REGISTRY="$WORK/registry$n" LD_LIBRARY_PATH="$bin" "$bin/zelsv" register "$WORK/lib$n/ZelSv2.so" >/dev/null
    done
    ;;
  *) echo "ZELSV_BENCH_PAGE: hello or download" >&2; exit 1 ;;
esac
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
TICK=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# One round of one build (the n-th): "µs-per-page µs-in-the-put-back
# µs-in-the-bridge requests/s".
round() {
  local bin=$1 n=$2 port pid before after requests
  port=$(free_port)
  local pages="$WORK/pages"
  [ "$PAGE" = download ] && pages="$bin/pages"
  ZELSV_REGISTRY="$WORK/registry$n" LD_LIBRARY_PATH="$bin" ZELSV_DATA="$WORK/data" taskset -c "$SERVER_CPUS" \
    "$bin/zelsv" serve --pages "$pages" --listen "127.0.0.1:$port" --workers 1 >"$WORK/out" 2>"$WORK/err" &
  pid=$!
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port$URL_PATH" >/dev/null 2>&1 && break; sleep 0.1; done
  curl -sf "http://127.0.0.1:$port$URL_PATH" >/dev/null || { echo "no answer from $bin" >&2; cat "$WORK/err" >&2; exit 1; }
  taskset -c "$CLIENT_CPUS" wrk -t1 -c4 -d1s "http://127.0.0.1:$port$URL_PATH" >/dev/null  # warm
  before=$(cpu_ticks "$pid")
  perf record -q --call-graph dwarf,16384 -o "$WORK/perf.data" -p "$pid" -F 499 -- sleep "$SECONDS_PER_RUN" >/dev/null 2>&1 &
  local perfpid=$!
  requests=$(taskset -c "$CLIENT_CPUS" wrk -t1 -c4 -d"${SECONDS_PER_RUN}s" "http://127.0.0.1:$port$URL_PATH" |
             awk '/requests in/ {print $1}')
  after=$(cpu_ticks "$pid")
  wait "$perfpid" || true
  kill -TERM "$pid"; wait "$pid" || true
  # Shares of the samples: the put-back, and the bridge's own work (not the
  # component's beneath it).
  local shares
  shares=$(perf script -i "$WORK/perf.data" -F ip,sym 2>/dev/null | python3 "$ROOT/bench/pages/shares.py")
  python3 - "$before" "$after" "$requests" "$TICK" "$SECONDS_PER_RUN" $shares <<'PY'
import sys
before, after, requests, tick, secs, restore, bridge = map(float, sys.argv[1:8])
per = (after - before) / tick / requests * 1e6
print(f"{per:.1f} {per * restore / 100:.1f} {per * bridge / 100:.1f} {requests / secs:.0f}")
PY
}

declare -A results
for r in $(seq "$ROUNDS"); do
  n=0
  for bin in "${BINS[@]}"; do
    n=$((n + 1))
    results[$bin]+="$(round "$bin" "$n");"
  done
done
echo "page: $URL_PATH"
printf '%-40s %14s %16s %14s %12s\n' build "CPU/page (us)" "put-back (us)" "bridge (us)" "pages/s"
for bin in "${BINS[@]}"; do
  python3 - "$bin" "${results[$bin]}" <<'PY'
import statistics, sys
rows = [list(map(float, r.split())) for r in sys.argv[2].split(";") if r]
med = [statistics.median(c) for c in zip(*rows)]
print(f"{sys.argv[1][-40:]:<40} {med[0]:14.1f} {med[1]:16.1f} {med[2]:14.1f} {med[3]:12.0f}"
      f"   (CPU/page of the rounds: {' '.join(f'{r[0]:.1f}' for r in rows)})")
PY
done
