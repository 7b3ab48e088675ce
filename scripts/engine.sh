#!/usr/bin/env bash
# A real Docker-compatible engine for the tests: podman's Docker API service (or, with
# VARNOKE_ENGINE_KIND=dockerd, a private dockerd) on a private Unix socket, two local registries
# (one open, one with a user and password) on loopback, and a tiny busybox image imported into
# the engine and pushed to both registries. CI uses podman; most devices run dockerd.
#
#   VARNOKE_ENGINE_DIR=/tmp/x scripts/engine.sh start   # quiet unless it fails
#   scripts/engine.sh env                               # the exports, for `eval` or `.`
#   scripts/engine.sh stop                              # ends exactly what start started
#
# The env file ($VARNOKE_ENGINE_DIR/env) sets VARNOKE_TEST_ENGINE_SOCK, VARNOKE_TEST_REGISTRY_OPEN,
# VARNOKE_TEST_REGISTRY_AUTH (host:port each), VARNOKE_TEST_REGISTRY_USER and _PASS,
# VARNOKE_TEST_IMAGE (the imported image), VARNOKE_TEST_APP_IMAGE (a long-running program in the
# open registry, also present in the engine) and VARNOKE_TEST_BIND_DIR (a host folder for mounts).
set -euo pipefail

DIR=${VARNOKE_ENGINE_DIR:-/tmp/varnoke-engine}
KIND=${VARNOKE_ENGINE_KIND:-podman}
SOCK=$DIR/engine.sock
USER_NAME=varnoke-test
USER_PASS=varnoke-pass-$$
IMAGE=local/busybox:latest

fail() { echo "engine.sh: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null 2>&1 || fail "$1 is not installed (scripts/setup.sh --with-tests)"; }

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

start_bg() {  # name command...: runs in its own session, remembers its pid
  local name=$1; shift
  setsid "$@" >"$DIR/log/$name.log" 2>&1 </dev/null &
  echo $! >"$DIR/pid/$name"
}

wait_for() {  # what command...: retries for up to 30 s
  local what=$1; shift
  for _ in $(seq 300); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  fail "$what did not come up (logs in $DIR/log)"
}

api() {  # METHOD PATH [curl args...]: prints the body, fails on a status outside 2xx
  local m=$1 p=$2; shift 2
  curl -sS -f --unix-socket "$SOCK" -X "$m" "$@" "http://docker$p"
}

auth_header() {  # user pass server: the X-Registry-Auth value (URL-safe base64 of the JSON)
  printf '{"username":"%s","password":"%s","serveraddress":"%s"}' "$1" "$2" "$3" | base64 -w0 | tr '+/' '-_'
}

cmd_start() {
  case $KIND in
    podman) need podman ;;
    dockerd) need dockerd ;;
    *) fail "VARNOKE_ENGINE_KIND must be podman or dockerd" ;;
  esac
  for t in docker-registry htpasswd curl busybox; do need "$t"; done
  [ -e "$DIR/pid" ] && [ -n "$(ls -A "$DIR/pid" 2>/dev/null)" ] && fail "an engine is already running from $DIR"
  mkdir -p "$DIR"/{log,pid,podman,docker,reg/open,reg/auth,bind}
  # A start that fails half way leaves nothing running.
  trap 'rc=$?; [ $rc -eq 0 ] || cmd_stop; exit $rc' EXIT

  local open_port auth_port
  open_port=$(free_port); auth_port=$(free_port)
  while [ "$auth_port" = "$open_port" ]; do auth_port=$(free_port); done

  # Registries: never the package's default configuration, which listens on every interface.
  htpasswd -Bbc "$DIR/reg/htpasswd" "$USER_NAME" "$USER_PASS" >/dev/null 2>&1
  local n port
  for n in open auth; do
    [ $n = open ] && port=$open_port || port=$auth_port
    {
      printf 'version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n    rootdirectory: %s\n' "$DIR/reg/$n"
      printf 'http:\n  addr: 127.0.0.1:%s\n' "$port"
      [ $n = auth ] && printf 'auth:\n  htpasswd:\n    realm: varnoke-test\n    path: %s\n' "$DIR/reg/htpasswd"
      true
    } >"$DIR/reg/$n.yml"
    REGISTRY_HTTP_SECRET=varnoke-test start_bg "registry-$n" docker-registry serve "$DIR/reg/$n.yml"
  done

  if [ "$KIND" = dockerd ]; then
    # dockerd with everything private and no network set-up of its own; loopback registries
    # count as insecure by default.
    cat >"$DIR/docker/daemon.json" <<EOF
{ "hosts": ["unix://$SOCK"], "data-root": "$DIR/docker/data", "exec-root": "$DIR/docker/exec",
  "pidfile": "$DIR/docker/docker.pid", "storage-driver": "overlay2", "iptables": false, "ip6tables": false,
  "ip-forward": false, "ip-masq": false, "bridge": "none", "userland-proxy": false, "log-driver": "json-file" }
EOF
    start_bg dockerd dockerd --config-file "$DIR/docker/daemon.json"
  else
    # podman with private settings. This sandbox caps open files and lacks CAP_SYS_RESOURCE, so
    # privileged containers need ulimits within the hard limits.
    local nofile runtime
    nofile=$(ulimit -Hn)
    if command -v runc >/dev/null 2>&1; then runtime=runc; else need crun; runtime=crun; fi
    cat >"$DIR/podman/containers.conf" <<EOF
[containers]
default_ulimits = ["nofile=$nofile:$nofile", "nproc=32768:32768"]
[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
runtime = "$runtime"
EOF
    printf '[storage]\ndriver = "overlay"\ngraphroot = "%s"\nrunroot = "%s"\n' \
      "$DIR/podman/storage" "$DIR/podman/run" >"$DIR/podman/storage.conf"
    printf 'unqualified-search-registries = []\n[[registry]]\nlocation = "127.0.0.1:%s"\ninsecure = true\n[[registry]]\nlocation = "127.0.0.1:%s"\ninsecure = true\n' \
      "$open_port" "$auth_port" >"$DIR/podman/registries.conf"
    CONTAINERS_CONF=$DIR/podman/containers.conf CONTAINERS_STORAGE_CONF=$DIR/podman/storage.conf \
    CONTAINERS_REGISTRIES_CONF=$DIR/podman/registries.conf \
      start_bg podman podman --root "$DIR/podman/storage" --runroot "$DIR/podman/run" \
        --tmpdir "$DIR/podman/tmp" system service --time=0 "unix://$SOCK"
  fi

  wait_for "the $KIND service" curl -sf --unix-socket "$SOCK" http://docker/_ping
  wait_for "the open registry" curl -sf "http://127.0.0.1:$open_port/v2/"
  wait_for "the registry with a password" bash -c "curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:$auth_port/v2/ | grep -q 401"

  # The image: a busybox root file system, imported without any registry.
  local root=$DIR/rootfs
  rm -rf "$root"; mkdir -p "$root"/{bin,etc,tmp,proc,sys,dev,root,var,mnt}
  cp "$(command -v busybox)" "$root/bin/busybox"
  "$root/bin/busybox" --install -s "$root/bin" 2>/dev/null || true
  for a in sh echo sleep cat date true; do [ -e "$root/bin/$a" ] || ln -s busybox "$root/bin/$a"; done
  # --install -s writes absolute links to the host path; point them at the image's own busybox.
  find "$root/bin" -type l -exec ln -sf busybox {} \;
  echo 'root:x:0:0:root:/root:/bin/sh' >"$root/etc/passwd"; echo 'root:x:0:' >"$root/etc/group"
  tar -C "$root" -cf "$DIR/busybox-rootfs.tar" .
  api POST '/images/create?fromSrc=-&repo=local/busybox&tag=latest&changes=CMD%20%5B%22%2Fbin%2Fsh%22%5D' \
    -H 'Content-Type: application/x-tar' --data-binary @"$DIR/busybox-rootfs.tar" >"$DIR/log/import.log" \
    || fail "importing the busybox image failed"

  local reg out
  for reg in "127.0.0.1:$open_port" "127.0.0.1:$auth_port"; do
    api POST "/images/local/busybox:latest/tag?repo=$reg/busybox&tag=latest" >/dev/null || fail "tagging for $reg failed"
    out=$(api POST "/images/$reg/busybox/push?tag=latest" -H "X-Registry-Auth: $(auth_header "$USER_NAME" "$USER_PASS" "$reg")") \
      || fail "pushing to $reg failed"
    if grep -q '"error' <<<"$out"; then echo "$out" >&2; fail "pushing to $reg failed"; fi
    # So that the tests really pull.
    api DELETE "/images/$reg/busybox:latest" >/dev/null || fail "untagging $reg failed"
  done

  # A program that keeps running (busybox's shell alone ends at once), kept in the engine and
  # pushed to the open registry, for deployments that must end with a running container.
  local changes app=127.0.0.1:$open_port/app
  changes=$(/usr/bin/python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' \
    'CMD ["/bin/sh", "-c", "trap \"exit 0\" TERM; while :; do sleep 1; done"]')
  api POST "/images/create?fromSrc=-&repo=$app&tag=latest&changes=$changes" \
    -H 'Content-Type: application/x-tar' --data-binary @"$DIR/busybox-rootfs.tar" >>"$DIR/log/import.log" \
    || fail "importing the app image failed"
  out=$(api POST "/images/$app/push?tag=latest" -H "X-Registry-Auth: $(auth_header "$USER_NAME" "$USER_PASS" "127.0.0.1:$open_port")") \
    || fail "pushing the app image failed"
  if grep -q '"error' <<<"$out"; then echo "$out" >&2; fail "pushing the app image failed"; fi

  cat >"$DIR/env" <<EOF
export VARNOKE_TEST_ENGINE_SOCK=$SOCK
export VARNOKE_TEST_ENGINE_KIND=$KIND
export VARNOKE_TEST_REGISTRY_OPEN=127.0.0.1:$open_port
export VARNOKE_TEST_REGISTRY_AUTH=127.0.0.1:$auth_port
export VARNOKE_TEST_REGISTRY_USER=$USER_NAME
export VARNOKE_TEST_REGISTRY_PASS=$USER_PASS
export VARNOKE_TEST_IMAGE=$IMAGE
export VARNOKE_TEST_APP_IMAGE=$app:latest
export VARNOKE_TEST_BIND_DIR=$DIR/bind
EOF
}

cmd_env() {
  [ -f "$DIR/env" ] || fail "no engine started from $DIR"
  cat "$DIR/env"
}

cmd_stop() {
  [ -d "$DIR" ] || return 0
  # Containers first: podman's outlive its API service.
  if [ -S "$SOCK" ]; then
    local id
    for id in $(curl -s --max-time 10 --unix-socket "$SOCK" 'http://docker/containers/json?all=true' |
                grep -o '"Id":"[0-9a-f]*"' | cut -d'"' -f4); do
      curl -s --max-time 30 --unix-socket "$SOCK" -X DELETE "http://docker/containers/$id?force=true" >/dev/null || true
    done
  fi
  local f p
  for f in "$DIR"/pid/*; do
    [ -f "$f" ] || continue
    p=$(cat "$f")
    kill "$p" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
    rm -f "$f"
  done
  # podman leaves its storage (and container) mounts behind; deepest first.
  local m
  for m in $(awk -v d="$DIR/" 'index($2, d) == 1 {print $2}' /proc/mounts | sort -r); do
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
  done
  rm -rf --one-file-system "$DIR/podman/storage" "$DIR/podman/run" "$DIR/docker/data" "$DIR/docker/exec" "$DIR/reg" "$DIR/rootfs" "$DIR/busybox-rootfs.tar" 2>/dev/null || true
}

case "${1:-}" in
  start) cmd_start ;;
  env) cmd_env ;;
  stop) cmd_stop ;;
  *) echo "usage: $0 start|env|stop" >&2; exit 2 ;;
esac
