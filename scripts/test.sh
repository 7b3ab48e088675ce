#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh" --with-tests
build=${BUILD_DIR:-$here/build}
# Everything the tests reach is on loopback: a proxy set on the machine must not carry it.
unset http_proxy https_proxy all_proxy no_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY NO_PROXY
jobs=${JOBS:-$(nproc)}
# The library with line tables only: backtraces keep file and line, and the build is shorter.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNOKE_BUILD_TESTS=ON \
  -DVARNOKE_DEBUG_INFO=lines >/dev/null
cmake --build "$build" -j "$jobs"
# A real Docker-compatible engine for the RealEngine tests. The set-up above installed it, so an
# engine that cannot start is a failure of the test command, not a reason to skip.
engine_dir=$(mktemp -d /tmp/varnoke-engine.XXXXXX)
trap 'VARNOKE_ENGINE_DIR=$engine_dir bash "$here/scripts/engine.sh" stop; rm -rf --one-file-system "$engine_dir"' EXIT
if ! VARNOKE_ENGINE_DIR=$engine_dir bash "$here/scripts/engine.sh" start; then
  echo "test.sh: the real engine did not start (see above)" >&2
  exit 1
fi
eval "$(VARNOKE_ENGINE_DIR=$engine_dir bash "$here/scripts/engine.sh" env)"
cd "$build"
log=$(mktemp /tmp/varnoke-ctest.XXXXXX)
status=0
ctest --output-on-failure -j "$jobs" --timeout 600 2>&1 | tee "$log" || status=$?
# Every test the set-up provides for must run: a skipped test (no engine image, no browser) fails.
if grep -q -E '\(Skipped\)|\[  SKIPPED \]' "$log"; then
  echo "test.sh: tests were skipped; the set-up did not provide what they need:" >&2
  grep -E '\(Skipped\)|\[  SKIPPED \]' "$log" >&2
  status=1
fi
rm -f "$log"
exit "$status"
