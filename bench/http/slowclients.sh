#!/usr/bin/env bash
# How many slow clients it takes to delay another client's 4 KiB download:
# readers of a 64 MiB file at about 95 KB/s, and chunked request bodies at
# about 600 B/s, against `zelsv serve` with its defaults.
#
#   bash bench/http/slowclients.sh [COUNTS...]      (default 0 30 100 300 1000)
# Settings: ZELSV_BENCH_BIN (the folder of zelsv, ZelSv2.so and pages; by
# default the build's bin/, built first), ZELSV_BENCH_PORT (else a free one).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${ZELSV_BENCH_BIN:-}" ]; then
  [ -f "$ROOT/build/build.ninja" ] || { bash "$ROOT/scripts/deps.sh"; cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo; }
  ninja -C "$ROOT/build" -j4 zelsv ZelSv2 >/dev/null
fi
BIN=${ZELSV_BENCH_BIN:-$ROOT/build/bin}
PORT=${ZELSV_BENCH_PORT:-$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}
W=$(mktemp -d /tmp/zelsv-slow.XXXXXX)
ZPID=""
cleanup() { [ -n "$ZPID" ] && kill "$ZPID" 2>/dev/null && wait "$ZPID" 2>/dev/null; rm -rf "$W"; }
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

mkdir -p "$W/data" "$W/lib"
head -c 4096 /dev/urandom > "$W/data/small.dat"
head -c $((64 << 20)) /dev/urandom > "$W/data/big.dat"
cp "$BIN/ZelSv2.so" "$W/lib/"
export ZELSV_REGISTRY=$W/registry
LD_LIBRARY_PATH=$BIN "$BIN/zelsv" register "$W/lib/ZelSv2.so" >/dev/null
ZELSV_DATA=$W/data ZELSV_UPLOAD_USER=bench ZELSV_UPLOAD_PASS=bench LD_LIBRARY_PATH=$BIN \
  "$BIN/zelsv" serve --listen 127.0.0.1:$PORT --pages "$BIN/pages" > "$W/zelsv.out" 2>&1 &
ZPID=$!
for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$PORT/" && break; sleep 0.05; done
head -1 "$W/zelsv.out"
python3 "$ROOT/bench/http/slowclients.py" "$PORT" "/download?path=big.dat" "/download?path=small.dat" "$@"
