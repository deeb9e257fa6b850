#!/usr/bin/env bash
# CPU per page of `zelsv serve` for a page that writes five bytes, and the
# share of it that goes to putting the page's Lua state back (perf, the
# children of RestorePristine), over alternating rounds of one or more
# builds (median of the rounds):
#
#   bash bench/pages/run.sh [BIN_DIR...]
#
# Each BIN_DIR holds a zelsv (default: the build's bin/). The server runs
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
mkdir -p "$WORK/pages/lib" "$WORK/data"
echo "Response.Write('hello')" > "$WORK/pages/hello.lua"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
TICK=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# One round of one build: "µs-per-page µs-in-the-put-back requests/s".
round() {
  local bin=$1 port pid before after requests share
  port=$(free_port)
  ZELSV_DATA="$WORK/data" taskset -c "$SERVER_CPUS" "$bin/zelsv" serve --pages "$WORK/pages" \
    --listen "127.0.0.1:$port" --workers 1 >"$WORK/out" 2>"$WORK/err" &
  pid=$!
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/hello" >/dev/null 2>&1 && break; sleep 0.1; done
  taskset -c "$CLIENT_CPUS" wrk -t1 -c4 -d1s "http://127.0.0.1:$port/hello" >/dev/null  # warm
  before=$(cpu_ticks "$pid")
  perf record -q --call-graph dwarf,16384 -o "$WORK/perf.data" -p "$pid" -F 499 -- sleep "$SECONDS_PER_RUN" >/dev/null 2>&1 &
  local perfpid=$!
  requests=$(taskset -c "$CLIENT_CPUS" wrk -t1 -c4 -d"${SECONDS_PER_RUN}s" "http://127.0.0.1:$port/hello" |
             awk '/requests in/ {print $1}')
  after=$(cpu_ticks "$pid")
  wait "$perfpid" || true
  kill -TERM "$pid"; wait "$pid" || true
  share=$(perf report -q -i "$WORK/perf.data" --children --sort symbol -g none 2>/dev/null |
          awk '/RestorePristine/ {gsub("%", "", $1); print $1; exit}')
  python3 - "$before" "$after" "$requests" "${share:-0}" "$TICK" "$SECONDS_PER_RUN" <<'PY'
import sys
before, after, requests, share, tick, secs = map(float, sys.argv[1:])
per = (after - before) / tick / requests * 1e6
print(f"{per:.1f} {per * share / 100:.1f} {requests / secs:.0f}")
PY
}

declare -A results
for r in $(seq "$ROUNDS"); do
  for bin in "${BINS[@]}"; do results[$bin]+="$(round "$bin");"; done
done
printf '%-40s %14s %16s %12s\n' build "CPU/page (us)" "put-back (us)" "pages/s"
for bin in "${BINS[@]}"; do
  python3 - "$bin" "${results[$bin]}" <<'PY'
import statistics, sys
rows = [list(map(float, r.split())) for r in sys.argv[2].split(";") if r]
med = [statistics.median(c) for c in zip(*rows)]
print(f"{sys.argv[1][-40:]:<40} {med[0]:14.1f} {med[1]:16.1f} {med[2]:12.0f}")
PY
done
