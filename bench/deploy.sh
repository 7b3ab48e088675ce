#!/usr/bin/env bash
# Deployment figures.
#   bench/deploy.sh bundle    # peak RSS while a 50 MB bundle is downloaded and unpacked
#   bench/deploy.sh entries   # the same for the largest bundle of empty entries the build allows
#   bench/deploy.sh advise    # "deploy:advise" to "Done." through the agent, on a fresh engine (RUNS=5)
# BUILD_DIR (default build/) holds the built test tree.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

bundle() {
  local work pid port size entries
  work=$(mktemp -d /tmp/varnoke-bench-XXXXXX)
  trap 'kill $pid 2>/dev/null || true; rm -rf "$work"' RETURN
  # 50 MB of program files: half incompressible, half text-like, deflated as archivers do; or as
  # many empty entries as the build allows.
  entries=0
  if [ "$1" = entries ]; then
    entries=$(sed -n 's/^VARNOKE_BUNDLE_MAX_ENTRIES:STRING=//p' "$build/CMakeCache.txt")
  fi
  /usr/bin/python3 - "$work/bundle.zip" "$entries" <<'PY'
import os, sys, zipfile
entries = int(sys.argv[2])
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(entries):
        z.writestr(f"f{i:06d}", b"")
    for i in range(0 if entries else 5):
        z.writestr(f"data/blob{i}.bin", os.urandom(5 * 1000 * 1000))
    line = b"".join(b"print('line %d of the program')\n" % n for n in range(1000))
    for i in range(0 if entries else 25):
        z.writestr(f"src/mod{i}.py", os.urandom(1000 * 1000) + line)
PY
  size=$(stat -c %s "$work/bundle.zip")
  port=$(free_port)
  (cd "$work" && exec /usr/bin/python3 -m http.server --bind 127.0.0.1 "$port" >/dev/null 2>&1) &
  pid=$!
  for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/bundle.zip" -r 0-0 && break; sleep 0.1; done
  cmake --build "$build" --target varnoke_bundle_rss_bench >/dev/null
  "$build/tests/varnoke_bundle_rss_bench" "http://127.0.0.1:$port/bundle.zip" "$size"
}

# The agent on the fixed e2e ports against a fresh engine (VARNOKE_ENGINE_KIND picks podman or
# dockerd), under the machine-wide e2e lock.
advise() {
  local d
  d=$(mktemp -d /tmp/varnoke-bench-engine.XXXXXX)
  trap 'VARNOKE_ENGINE_DIR=$d bash "$here/scripts/engine.sh" stop; rm -rf --one-file-system "$d"' RETURN
  VARNOKE_ENGINE_DIR=$d bash "$here/scripts/engine.sh" start
  eval "$(VARNOKE_ENGINE_DIR=$d bash "$here/scripts/engine.sh" env)"
  cmake --build "$build" --target varnoke_deploy_advise_bench >/dev/null
  "$build/tests/varnoke_deploy_advise_bench" "${RUNS:-5}"
}

case "${1:-}" in
  bundle | entries) bundle "$1" ;;
  advise) flock /tmp/varnoke-e2e.lock "$0" advise-locked ;;
  advise-locked) advise ;;
  *) echo "usage: $0 bundle|entries|advise" >&2; exit 2 ;;
esac
