#!/usr/bin/env bash
# Log shipping figures through the agent executable on a real engine of its own.
#   bench/program_logs.sh rate 150 60 30    # lines/s, seconds, extra seconds to drain
#   bench/program_logs.sh idle 60           # 10 quiet programs with 10 channels, CPU and memory (bench/idle.sh)
#   bench/program_logs.sh outage 10 100     # 10 lines/s, the channel refused for 100 s: written/delivered/lost/duplicated
#   bench/program_logs.sh restarts 3        # 10 lines/s, the container restarted through the engine 3 times
#   bench/program_logs.sh uplink 1000 8000 128  # a burst of 1,000 lines of 8 KB, the channel read at 128 KB/s,
#                                           # beside a quiet program's channel: time to deliver, lost, reconnects, ping gaps
#   build/tests/varnoke_program_logs_bench supervisor 20   # the supervisor alone (no engine, no lock)
# VARNOKE_ENGINE_KIND=dockerd gives nanosecond log timestamps (podman stamps whole seconds, which
# adds up to a second to every measured delay). BUILD_DIR (default build/) holds the test tree.
# Uses the fixed loopback ports of the e2e tests: runs under their machine-wide lock.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
exec flock /tmp/varnoke-e2e.lock bash -c '
  set -euo pipefail
  d=$(mktemp -d /tmp/varnoke-bench-engine-XXXXXX)
  trap "VARNOKE_ENGINE_DIR=$d bash \"$0/scripts/engine.sh\" stop; rm -rf $d" EXIT
  VARNOKE_ENGINE_DIR=$d bash "$0/scripts/engine.sh" start
  eval "$(VARNOKE_ENGINE_DIR=$d bash "$0/scripts/engine.sh" env)"
  "$1/tests/varnoke_program_logs_bench" "${@:2}"
' "$here" "$build" "$@"
