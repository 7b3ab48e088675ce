#!/usr/bin/env bash
# The tunnel benchmark, on loopback only: the test build of the agent forwards requests that the
# broker stand-in pushes to a local HTTP server, for a small answer and for 1 MiB and 10 MiB
# bodies. It prints the added latency (tunnel round trip minus the same request made directly,
# p50 and p99), the throughput at 64 requests in flight against 64 direct connections (small
# answers, and a target that answers after 20 ms), the agent's peak RSS around 10 MiB answers and
# its RSS 10 s after them.
#
#   bench/tunnel.sh                               # uses build/
#   BUILD_DIR=/path/to/build SEQUENTIAL=2000 bench/tunnel.sh
#   PROFILE_DIR=/tmp/prof bench/tunnel.sh         # perf records agent.perf.data and broker.perf.data
#                                                 # during the small-answer throughput run
#   PROFILE_CALL_GRAPH=dwarf PROFILE_DIR=...      # call chains through code without frame pointers
#
# Each throughput run also prints the CPU the agent and this process (the broker stand-in and the
# target) spent, with their busiest threads: a stand-in thread near 1.00 would be the bottleneck.
#
# The test build listens for the fake cloud on fixed loopback ports (18443, 18444), so the run
# holds the same machine-wide lock as the end-to-end tests.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$here/build}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-/work} CCACHE_NOHASHDIR=1
cmake --build "$BUILD_DIR" -j"${JOBS:-3}" --target varnoke_tunnel_bench varnoke-agent-test >/dev/null
export SEQUENTIAL=${SEQUENTIAL:-1000} CONCURRENT=${CONCURRENT:-2000} LARGE=${LARGE:-20}
exec flock /tmp/varnoke-e2e.lock "$BUILD_DIR/tests/varnoke_tunnel_bench"
