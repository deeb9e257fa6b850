#!/usr/bin/env bash
# Builds upload_bench and prints the time of an upload's replace step (and
# of the whole WriteInPlaceOf) in an empty folder, beside N versions of the
# target and beside N other files:
#
#   bash bench/upload/run.sh [--files N] [--uploads K] [--dir FOLDER]
#
# Defaults: 100000 files, 21 uploads, a new folder under $TMPDIR or /tmp
# (give --dir on the file system the data lives on). BUILD_DIR overrides the
# build folder (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}

if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" -j4 upload_bench >/dev/null
"$build/bench/upload_bench" "$@"
