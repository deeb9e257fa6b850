#!/usr/bin/env bash
# Builds crypto_bench and prints its figures beside `openssl speed` taken in
# the same run (64 KiB blocks, wall-clock time):
#
#   bash bench/crypto/run.sh [--size MiB] [--seconds S]
#
# The arguments go to crypto_bench (default: 256 MiB transfers, 1 s for each
# block figure). BUILD_DIR overrides the build folder (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}

if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" -j4 crypto_bench >/dev/null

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
