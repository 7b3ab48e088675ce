#!/usr/bin/env bash
# Installs everything the agent needs to build, run and be tested on a fresh Debian 12 machine.
# Idempotent and quiet: prints nothing unless something fails.
set -euo pipefail

BUILD_PKGS=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libcurl4-openssl-dev libarchive-dev libyaml-cpp-dev libfmt-dev libnghttp2-dev
  zlib1g-dev libbz2-dev liblzma-dev libzstd-dev nettle-dev
  libgtest-dev libgmock-dev googletest ca-certificates
  file  # CPack's Debian package generator needs it to find the agent's libraries
)
TEST_PKGS=(
  curl openssl iproute2 zip unzip libarchive-tools nghttp2-client python3-zstandard
  podman runc docker-registry skopeo busybox-static apache2-utils
  chromium nginx-light nodejs systemd
)

want=("${BUILD_PKGS[@]}")
[ "${1:-}" = "--with-tests" ] && want+=("${TEST_PKGS[@]}")
# Debian's npm, unless a Node.js that brings its own npm is installed (the two conflict).
[ "${1:-}" = "--with-tests" ] && ! command -v npm >/dev/null && want+=(npm)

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

# The browser tests drive Debian's chromium through playwright-core (no browser download), at
# the version the lock file names (one that runs on Debian's Node.js).
if [ "${1:-}" = "--with-tests" ]; then
  browser_dir=$(cd "$(dirname "$0")/.." && pwd)/tests/browser
  wanted=$(cd "$browser_dir" && node -p "require('./package-lock.json').packages['node_modules/playwright-core'].version")
  have=$(cd "$browser_dir" && node -p "require('./node_modules/playwright-core/package.json').version" 2>/dev/null || true)
  if [ "$have" != "$wanted" ]; then
    log=$(mktemp)
    (cd "$browser_dir" && npm ci --no-audit --no-fund) >"$log" 2>&1 || { cat "$log" >&2; echo "setup: npm ci in tests/browser failed" >&2; exit 1; }
    rm -f "$log"
  fi
fi
