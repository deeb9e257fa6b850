#!/usr/bin/env bash
# Installs what is missing, builds, registers the service and serves its pages
# (arguments go to `zelsv serve`, e.g. --listen 127.0.0.1:8080).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
bin="${BUILD_DIR:-build}/bin"
if [ -f "$bin/ZelSv2.so" ]; then
  "$bin/zelsv" register "$bin/ZelSv2.so"
else
  echo "run.sh: $bin/ZelSv2.so is not built; serving without the service" >&2
fi
exec "$bin/zelsv" serve "$@"
