#!/usr/bin/env bash
# Builds crypto_bench and prints its figures beside `openssl speed` taken in
# the same run (64 KiB blocks, wall-clock time):
#
#   bash bench/crypto/run.sh [--size MiB] [--seconds S]
#
# The arguments go to crypto_bench (default: 256 MiB transfers, 1 s for each
# block figure). BUILD_DIR overrides the build folder (default: build).
# Afterwards a page download of a file of the same size, plain and
# enciphered, is timed through `zelsv serve` on 127.0.0.1:${BENCH_PORT:-18101}
# with curl.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}

if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" -j4 crypto_bench zelsv ZelSv2 >/dev/null

# Bytes a second of one algorithm on 64 KiB blocks, from the machine-readable
# "+F:<n>:<name>:<rate>" line; 0 when openssl does not offer it.
openssl_rate() {
    openssl speed -mr -elapsed -seconds 2 -bytes 65536 "$@" 2>/dev/null |
        awk -F: '/^\+F:/ { print $4 / 1e6; found = 1 } END { if (!found) print 0 }'
}

rc4=0
sha1=0
if command -v openssl >/dev/null; then
    # RC4 lives in the legacy provider of OpenSSL 3.
    rc4=$(openssl_rate -provider legacy -provider default -evp rc4)
    sha1=$(openssl_rate -evp sha1)
    echo "$(openssl version)"
else
    echo "openssl not found: its figures are left out"
fi

"$build/bench/crypto_bench" --openssl-rc4 "$rc4" --openssl-sha1 "$sha1" "$@"

# ---- a page download through the HTTP host --------------------------------------------
size_mib=256
args=("$@")
for ((k = 0; k + 1 < ${#args[@]}; k++)); do
    [ "${args[k]}" = --size ] && size_mib=${args[k + 1]}
done
if ! command -v curl >/dev/null; then
    echo "curl not found: the HTTP download is left out"
    exit 0
fi
port=${BENCH_PORT:-18101}
work=$(mktemp -d)
pid=
cleanup() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/data"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/data/map.dat"
export ZELSV_REGISTRY="$work/registry"
"$build/bin/zelsv" register "$build/bin/ZelSv2.so" >/dev/null
(cd "$work" && ZELSV_DATA="$work/data" exec "$build/bin/zelsv" serve --listen "127.0.0.1:$port" \
    --pages "$build/bin/pages" >"$work/serve.log" 2>&1) &
pid=$!
for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/fileinfo?path=map.dat" && break
    sleep 0.1
done
echo
echo "HTTP host, ${size_mib} MiB (curl to /dev/null)"
for mode in 0 32; do
    label="download mode $(printf '0x%X' "$mode")"
    [ "$mode" = 0 ] && label="$label (plain)" || label="$label (RC4)"
    curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}\n' \
        "http://127.0.0.1:$port/download?path=map.dat&mode=$mode" |
        awk -v label="$label" -v want="$((size_mib * 1024 * 1024))" '{
            printf "%-34s %10.3f s     %10.1f MB/s%s\n", label, $3, $2 / $3 / 1e6,
                   ($1 == 200 && $2 == want) ? "" : "   FAILED (" $1 ", " $2 " bytes)" }'
done
