#!/usr/bin/env bash
# Log-channel figures (the disabled benchmark tests; the fixed loopback ports need the e2e lock).
#   bench/log_channels.sh            # all of them
#   VARNOKE_BENCH_SECONDS=60         # length of each measured run (default: 60 quiet, 20 entries, 30 gone)
# BUILD_DIR (default build/) holds the built test tree.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
flags=(--gtest_also_run_disabled_tests)
"$build/tests/varnoke_tests" "${flags[@]}" --gtest_filter='LogChannelsBench.*' | grep -E '^(one channel|channel manager)'
flock /tmp/varnoke-e2e.lock "$build/tests/varnoke_e2e_tests" "${flags[@]}" --gtest_filter='LogChannelsBench.*' |
  grep -E 'quiet channels|silent peer|peer gone'
