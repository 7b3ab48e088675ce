#!/usr/bin/env bash
# Installs everything the agent needs to build, run and be tested on a fresh Debian 12 machine.
# Idempotent and quiet: prints nothing unless something fails.
set -euo pipefail

BUILD_PKGS=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libcurl4-openssl-dev libarchive-dev libyaml-cpp-dev libfmt-dev libnghttp2-dev
  libgtest-dev libgmock-dev googletest ca-certificates
)
TEST_PKGS=(
  zlib1g-dev libbz2-dev
  curl openssl iproute2 zip unzip libarchive-tools nghttp2-client python3-zstandard
  podman runc docker-registry skopeo busybox-static apache2-utils
  chromium nginx-light
)

want=("${BUILD_PKGS[@]}")
[ "${1:-}" = "--with-tests" ] && want+=("${TEST_PKGS[@]}")

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
if [ ${#missing[@]} -gt 0 ]; then
  log=$(mktemp)
  export DEBIAN_FRONTEND=noninteractive
  if ! { $SUDO apt-get update -q && $SUDO apt-get install -y -q --no-install-recommends \
          -o DPkg::Lock::Timeout=600 "${missing[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "setup: installing ${missing[*]} failed" >&2
    exit 1
  fi
  rm -f "$log"
fi

# The browser tests drive Debian's chromium through playwright-core (no browser download).
if [ "${1:-}" = "--with-tests" ]; then
  here=$(cd "$(dirname "$0")/.." && pwd)
  if [ ! -d "$here/tests/browser/node_modules/playwright-core" ] && [ -f "$here/tests/browser/package.json" ]; then
    log=$(mktemp)
    (cd "$here/tests/browser" && npm install --no-audit --no-fund --silent) >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
    rm -f "$log"
  fi
fi
