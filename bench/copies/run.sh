#!/usr/bin/env bash
# Builds copy_bench and prints what a compressed download (getFileData,
# mode 0x11) costs when the file changed while its old compressed copy is
# still read: by a download of this process in progress, and by another
# program that holds the copy without sharing its deletion.
#
#   bash bench/copies/run.sh [--size MiB]
#
# BUILD_DIR overrides the build folder (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" -j3 copy_bench >/dev/null
"$build/bench/copy_bench" "$@"
