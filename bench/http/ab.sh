#!/usr/bin/env bash
# Two builds of `zelsv serve` side by side at the same time, each with its own
# wrk, for changes smaller than the drift of a shared machine between two
# runs (here its speed moved by half within minutes): both rounds meet the
# same drift, and each round swaps the builds' cores.
#
#   bash bench/http/ab.sh BIN_A BIN_B [ROUNDS]
# BIN_A, BIN_B: bin/ folders of two builds (zelsv, ZelSv2.so, pages). Prints
# per round requests/s and CPU per request of each, and A/B of both.
# Settings: ZELSV_AB_CPUS (four taskset lists: A's server, A's wrk, B's
# server, B's wrk; default "6,7 4,5 2,3 0,1"), ZELSV_AB_PATH (default a 4 KiB
# file), ZELSV_AB_SCRIPT (a wrk script), ZELSV_AB_CONNECTIONS (64),
# ZELSV_AB_SECONDS (5), ZELSV_AB_DIR (the work folder).
set -euo pipefail
A=$(cd "$1" && pwd); B=$(cd "$2" && pwd); ROUNDS=${3:-4}
read -r AS AC BS BC <<<"${ZELSV_AB_CPUS:-6,7 4,5 2,3 0,1}"
W=${ZELSV_AB_DIR:-$(mktemp -d /tmp/zelsv-ab.XXXXXX)}
URLPATH=${ZELSV_AB_PATH:-/download?path=small.dat}
SECS=${ZELSV_AB_SECONDS:-5}; CONNS=${ZELSV_AB_CONNECTIONS:-64}
mkdir -p "$W/data"
echo "work folder: $W (the data files are kept for the next run)"
[ -f "$W/data/small.dat" ] || head -c 4096 /dev/urandom > "$W/data/small.dat"
[ -f "$W/data/range.dat" ] || head -c $((64 << 20)) /dev/urandom > "$W/data/range.dat"

for side in A B; do  # a copy of each component, registered in a store of its own
  bin=${!side}
  mkdir -p "$W/lib$side"
  cp "$bin/ZelSv2.so" "$bin"/libzelsv_platform.so "$W/lib$side/" 2>/dev/null || cp "$bin/ZelSv2.so" "$W/lib$side/"
  ZELSV_REGISTRY=$W/registry$side LD_LIBRARY_PATH=$bin "$bin/zelsv" register "$W/lib$side/ZelSv2.so" >/dev/null
done
port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
PIDS=()
trap 'kill "${PIDS[@]}" 2>/dev/null || true' EXIT
serve() {  # side bin port cpus -> pid
  ZELSV_REGISTRY=$W/registry$1 ZELSV_DATA=$W/data LD_LIBRARY_PATH=$2 \
    taskset -c "$4" "$2/zelsv" serve --listen "127.0.0.1:$3" --pages "$2/pages" >/dev/null 2>&1 &
  echo $!
}
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
load() {  # cpus port seconds out
  taskset -c "$1" wrk -t4 -c"$CONNS" -d"$3s" ${ZELSV_AB_SCRIPT:+-s "$ZELSV_AB_SCRIPT"} "http://127.0.0.1:$2$URLPATH" >"$4" 2>&1
}
for r in $(seq "$ROUNDS"); do
  if [ $((r % 2)) = 1 ]; then sa=$AS ca=$AC sb=$BS cb=$BC; else sa=$BS ca=$BC sb=$AS cb=$AC; fi
  pa=$(port); pb=$(port)
  PA=$(serve A "$A" "$pa" "$sa"); PB=$(serve B "$B" "$pb" "$sb"); PIDS=("$PA" "$PB")
  for p in "$pa" "$pb"; do
    for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$p/" && break; sleep 0.05; done
  done
  load "$ca" "$pa" 1 /dev/null & w=$!; load "$cb" "$pb" 1 /dev/null; wait $w  # warm both
  a0=$(ticks "$PA"); b0=$(ticks "$PB")
  load "$ca" "$pa" "$SECS" "$W/a.txt" & w=$!; load "$cb" "$pb" "$SECS" "$W/b.txt"; wait $w
  a1=$(ticks "$PA"); b1=$(ticks "$PB")
  kill "$PA" "$PB"; wait "$PA" "$PB" 2>/dev/null || true
  na=$(awk '/requests in/ {print $1}' "$W/a.txt"); nb=$(awk '/requests in/ {print $1}' "$W/b.txt")
  awk -v na="$na" -v nb="$nb" -v ca=$((a1 - a0)) -v cb=$((b1 - b0)) -v s="$SECS" -v hz="$(getconf CLK_TCK)" -v on="$sa" 'BEGIN {
    printf "A on %s: %.0f req/s %.1f us   B: %.0f req/s %.1f us   A/B req/s %.3f  CPU per request %.3f\n",
      on, na / s, ca * 1e6 / hz / na, nb / s, cb * 1e6 / hz / nb, na / nb, (ca / na) / (cb / nb) }'
done
