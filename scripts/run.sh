#!/usr/bin/env bash
# Sets up, builds and runs the agent in ./run (created with an example configuration when none exists).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
build=${BUILD_DIR:-$here/build}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target varnoke-agent
workdir=${VARNOKE_WORKDIR:-$here/run}
mkdir -p "$workdir/config"
if [ ! -f "$workdir/config/default.yml" ]; then
  install -m 600 "$here/config/default.example.yml" "$workdir/config/default.yml"
fi
cd "$workdir"
exec "$build/varnoke-agent" start
