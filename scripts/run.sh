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
bash scripts/build.sh
bin="${BUILD_DIR:-build}/bin"
if [ -f "$bin/ZelSv2.so" ]; then
  "$bin/zelsv" register "$bin/ZelSv2.so"
else
  echo "run.sh: $bin/ZelSv2.so is not built; serving without the service" >&2
fi
mkdir -p "$data"
export ZELSV_DATA="$data"
exec "$bin/zelsv" serve "$@"
