#!/usr/bin/env bash
# Installs what is missing, builds, and starts the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
bin="${BUILD_DIR:-build}/bin"
echo "Built into $bin:"
ls -1 "$bin"
if [ -x "$bin/zelsv" ] && "$bin/zelsv" help 2>/dev/null | grep -q '^ *serve'; then
  exec "$bin/zelsv" serve "$@"
fi
echo "The HTTP host is not built yet; nothing to serve."
