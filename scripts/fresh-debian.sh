#!/usr/bin/env bash
# Runs the README's test command on a fresh Debian 12 root, as a newcomer's machine would. Run by
# hand, as root (not by CI): it takes a while and needs debootstrap and the network for the set-up.
#
#   scripts/fresh-debian.sh [ROOT]        # default ROOT: /var/tmp/varnoke-fresh-debian (made anew)
#
# 1. debootstrap --variant=minbase bookworm from this machine's own apt source;
# 2. carries over only what any fresh machine here has: the local CA certificates and npm's CA
#    setting (/etc/npmrc);
# 3. clones the committed state of this checkout into the root;
# 4. runs scripts/setup.sh --with-tests inside the root, with the network;
# 5. runs the test command (.ci/run) inside the root in a network namespace of its own, with only
#    loopback: nothing it does can reach the network or collide with ports in use on this machine.
set -euo pipefail

here=${VARNOKE_CHECKOUT:-$(cd "$(dirname "$0")/.." && pwd)}  # the checkout whose HEAD is tested
root=${1:-/var/tmp/varnoke-fresh-debian}
[ "$(id -u)" -eq 0 ] || { echo "fresh-debian: run as root" >&2; exit 1; }

# This machine's Debian mirror: the first URI of its bookworm source.
mirror=""
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
fi
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror=$(awk '$1 == "deb" && $3 ~ /^bookworm/ {print $2; exit}' /etc/apt/sources.list)
fi
[ -n "$mirror" ] || { echo "fresh-debian: no bookworm apt source on this machine" >&2; exit 1; }

if ! command -v debootstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap >/dev/null
fi

mounted=()
cleanup() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -R -l "${mounted[i]}" 2>/dev/null || true; done
}
trap cleanup EXIT

if [ -e "$root" ]; then
  if grep -q " $root" /proc/mounts; then echo "fresh-debian: $root still has mounts" >&2; exit 1; fi
  rm -rf --one-file-system "$root"
fi
mkdir -p "$root"
start=$(date +%s)
echo "fresh-debian: debootstrap bookworm from $mirror into $root" >&2
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
  { tail -30 "$root.debootstrap.log" >&2; exit 1; }

# The machine's own apt sources (updates and security included), in place of debootstrap's line.
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  cp /etc/apt/sources.list.d/debian.sources "$root/etc/apt/sources.list.d/"
  : >"$root/etc/apt/sources.list"
fi
mkdir -p "$root/usr/local/share/ca-certificates"
cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
[ -f /etc/npmrc ] && cp /etc/npmrc "$root/etc/npmrc"
cp /etc/resolv.conf "$root/etc/resolv.conf"

# A clone of the committed state (untracked and uncommitted files stay behind).
mkdir -p "$root/root"
git clone -q --no-checkout "$here" "$root/root/varnoke"
git -C "$root/root/varnoke" checkout -q --detach "$(git -C "$here" rev-parse HEAD)"

# Make the root look like a machine's: "/" is a mount point (podman remounts it when it unpacks
# an image), /proc, and /sys and /dev recursively with slave propagation (runc needs the cgroup
# mount under /sys).
mount --bind "$root" "$root"; mounted+=("$root")
mount --bind /proc "$root/proc"; mounted+=("$root/proc")
mount --rbind /sys "$root/sys"; mount --make-rslave "$root/sys"; mounted+=("$root/sys")
mount --rbind /dev "$root/dev"; mount --make-rslave "$root/dev"; mounted+=("$root/dev")

# The set-up needs the network; the CA certificates become trusted once ca-certificates is in.
in_root() { chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
echo "fresh-debian: scripts/setup.sh --with-tests inside the root" >&2
in_root bash -c 'apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends ca-certificates >/dev/null && update-ca-certificates >/dev/null'
in_root bash -c 'cd /root/varnoke && bash scripts/setup.sh --with-tests'
setup_done=$(date +%s)

echo "fresh-debian: .ci/run inside the root, in a network namespace with only loopback" >&2
log="$root.test.log"
status=0
unshare -n chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  LANG=C.UTF-8 JOBS="${JOBS:-$(nproc)}" bash -c 'ip link set lo up && cd /root/varnoke && bash .ci/run' >"$log" 2>&1 || status=$?
end=$(date +%s)
tail -5 "$log" >&2
echo "fresh-debian: set-up $((setup_done - start)) s, test command $((end - setup_done)) s, status $status (log: $log)" >&2
if grep -q -E '\(Skipped\)|\[  SKIPPED \]' "$log"; then
  echo "fresh-debian: some tests were skipped" >&2
  status=1
fi
exit "$status"
