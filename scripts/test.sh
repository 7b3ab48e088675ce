#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh" --with-tests
build=${BUILD_DIR:-$here/build}
jobs=${JOBS:-$(nproc)}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNOKE_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs"
# A real Docker-compatible engine for the RealEngine tests; when it cannot start they skip, saying why.
engine_dir=$(mktemp -d /tmp/varnoke-engine.XXXXXX)
trap 'VARNOKE_ENGINE_DIR=$engine_dir bash "$here/scripts/engine.sh" stop; rm -rf --one-file-system "$engine_dir"' EXIT
if VARNOKE_ENGINE_DIR=$engine_dir bash "$here/scripts/engine.sh" start; then
  eval "$(VARNOKE_ENGINE_DIR=$engine_dir bash "$here/scripts/engine.sh" env)"
else
  echo "test.sh: no real engine, the RealEngine tests will be skipped" >&2
fi
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600
