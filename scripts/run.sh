#!/usr/bin/env bash
# Installs what is missing, builds, registers the service and serves its pages
# (arguments go to `zelsv serve`, e.g. --listen 127.0.0.1:8080). The data
# folder is ZELSV_DATA, else "data", taken from the folder this is run in
# and made when missing.
set -euo pipefail
here="$PWD"
cd "$(dirname "$0")/.."
data="${ZELSV_DATA:-data}"
case "$data" in /*) ;; *) data="$here/$data" ;; esac
bash scripts/deps.sh
# Only what is served: the program with its pages, and the service.
build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target zelsv ZelSv2
bin="$build/bin"
# Into the user's registry store (ZELSV_REGISTRY, when set).
"$bin/zelsv" register "$bin/ZelSv2.so"
mkdir -p "$data"
export ZELSV_DATA="$data"
exec "$bin/zelsv" serve "$@"
