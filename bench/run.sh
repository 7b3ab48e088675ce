#!/usr/bin/env bash
# Compares the agent's local web server with nginx serving the same files, with h2load:
# requests per second and mean latency for "/state", "/" and the 500 KB wallpaper "/bg.png",
# over HTTP/1.1 and HTTP/2 with prior knowledge (h2c), with 1 and 64 concurrent clients.
#
#   bench/run.sh                         # uses build/tests/varnoke-agent-test
#   AGENT=/path/to/agent DURATION=10 bench/run.sh
#   SERVER_CPUS=2,3 CLIENT_CPUS=4-7 bench/run.sh
#   PATHS=/state bench/run.sh           # only some of the rows
#   NOISE_FLOOR=1 bench/run.sh          # a second nginx in the agent's place (below)
#
# The comparison is like for like: both servers run on the same cores (SERVER_CPUS, by default
# the last two this shell may use), nginx with one worker per core there, the agent with the two
# runtime threads it sizes from that mask; h2load runs on other cores (CLIENT_CPUS, by default
# up to four of the rest), so that the load generator takes no time from the servers.
#
# On a machine that is busy with other work, a burst of it during one server's run skews that
# row: each row measures the two servers in turn ROUNDS times (3) and shows the median of each.
# How far a row moves between two servers that are the same is the machine's, not the agent's:
# NOISE_FLOOR=1 measures nginx against a second nginx of the same configuration, the same way.
#
# Both servers run on loopback from a temporary directory that is removed at the end. The agent
# runs without a cloud (the test build looks for it on loopback only): its online check fails
# quietly and it serves the UI all the same.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
AGENT=${AGENT:-$here/build/tests/varnoke-agent-test}
DURATION=${DURATION:-3}
WARMUP=${WARMUP:-1}
ROUNDS=${ROUNDS:-3}
PATHS=${PATHS:-/state / /bg.png}
NGINX=${NGINX:-/usr/sbin/nginx}
NOISE_FLOOR=${NOISE_FLOOR:-0}

fail() { echo "bench: $*" >&2; exit 1; }
[ "$NOISE_FLOOR" = 1 ] || [ -x "$AGENT" ] || fail "no agent at $AGENT (build it, or set AGENT)"
[ -x "$NGINX" ] || fail "nginx is not installed (nginx-light)"
command -v h2load >/dev/null || fail "h2load is not installed (nghttp2-client)"
command -v taskset >/dev/null || fail "taskset is not installed (util-linux)"

# The cores this shell may use, one per line.
allowed=$(/usr/bin/python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
ncores=$(echo "$allowed" | wc -l)
[ "$ncores" -ge 3 ] || [ -n "${SERVER_CPUS:-}" ] || fail "needs three cores or more (or set SERVER_CPUS and CLIENT_CPUS)"
SERVER_CPUS=${SERVER_CPUS:-$(echo "$allowed" | tail -n 2 | paste -sd,)}
CLIENT_CPUS=${CLIENT_CPUS:-$(echo "$allowed" | head -n $((ncores - 2)) | tail -n 4 | paste -sd,)}
server_cores=$(taskset -c "$SERVER_CPUS" /usr/bin/python3 -c 'import os; print(len(os.sched_getaffinity(0)))')
echo "servers on cores $SERVER_CPUS (nginx: $server_cores workers), h2load on cores $CLIENT_CPUS"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

work=$(mktemp -d /tmp/varnoke-bench-XXXXXX)
agent_pid=""
nginx_pid=""
second_nginx_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  [ -n "$second_nginx_pid" ] && kill "$second_nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

agent_port=$(free_port)
nginx_h1_port=$(free_port)
nginx_h2_port=$(free_port)
# Where "ours" answers each protocol: the agent serves both on one port.
ours_h1_port=$agent_port
ours_h2_port=$agent_port

# The agent, in its own working directory with a config file that names the port.
if [ "$NOISE_FLOOR" != 1 ]; then
  mkdir -p "$work/agent/config"
  cat >"$work/agent/config/default.yml" <<EOF
agent_id: bench-agent
agent_secret: bench-secret
device_name: Bench
http_port: $agent_port
EOF
  (cd "$work/agent" && LOG_FILTER_LEVEL=error exec taskset -c "$SERVER_CPUS" "$AGENT" start) >"$work/agent.log" 2>&1 &
  agent_pid=$!
fi

# nginx with a private configuration: the same files, "/state" as a fixed answer, no logging.
# Each protocol gets nginx's better setting: sendfile for HTTP/1.1; none for h2c, where nginx
# with sendfile stalls on delayed ACKs (about 40 ms per small answer).
mkdir -p "$work/nginx/html" "$work/nginx/tmp"
cp -r "$here/web/." "$work/nginx/html/"
chmod 755 "$work"  # nginx's workers run as an unprivileged user when started as root
chmod -R a+rX "$work/nginx"
site() {  # listen-arguments sendfile
  cat <<EOF
  server {
    listen $1;
    sendfile $2;
    root $work/nginx/html;
    location = /state { return 200 '{"state":"offline"}'; }
    location = / { try_files /index.html =404; }
  }
EOF
}
nginx_conf() {  # folder h1-port h2c-port
  cat <<EOF
worker_processes $server_cores;
daemon off;
pid $1/nginx.pid;
error_log $1/error.log error;
events { worker_connections 4096; }
http {
  access_log off;
  tcp_nodelay on;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  types { text/html html; application/javascript js; text/css css; image/png png; }
  default_type application/octet-stream;
$(site "127.0.0.1:$2" on)
$(site "127.0.0.1:$3 http2" off)
}
EOF
}
nginx_conf "$work/nginx" "$nginx_h1_port" "$nginx_h2_port" >"$work/nginx/nginx.conf"
taskset -c "$SERVER_CPUS" "$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" >"$work/nginx.log" 2>&1 &
nginx_pid=$!
if [ "$NOISE_FLOOR" = 1 ]; then
  ours_h2_port=$(free_port)
  mkdir -p "$work/nginx2"
  nginx_conf "$work/nginx2" "$ours_h1_port" "$ours_h2_port" >"$work/nginx2/nginx.conf"
  taskset -c "$SERVER_CPUS" "$NGINX" -p "$work/nginx2" -c "$work/nginx2/nginx.conf" >"$work/nginx2.log" 2>&1 &
  second_nginx_pid=$!
fi

wait_port() {
  for _ in $(seq 100); do
    curl -s -o /dev/null --http1.1 "http://127.0.0.1:$1/state" && return 0
    sleep 0.1
  done
  return 1
}
if [ "$NOISE_FLOOR" = 1 ]; then
  wait_port "$ours_h1_port" || { cat "$work/nginx2.log" "$work/nginx2/error.log" >&2; fail "the second nginx does not answer"; }
else
  wait_port "$agent_port" || { cat "$work/agent.log" >&2; fail "the agent does not answer on port $agent_port"; }
fi
wait_port "$nginx_h1_port" || { cat "$work/nginx.log" "$work/nginx/error.log" >&2; fail "nginx does not answer"; }

# Same bytes from both, or the comparison means nothing.
for p in /bg.png /; do
  a=$(curl -s --http1.1 "http://127.0.0.1:$agent_port$p" | sha256sum)
  b=$(curl -s --http1.1 "http://127.0.0.1:$nginx_h1_port$p" | sha256sum)
  [ "$a" = "$b" ] || fail "the two servers answer $p differently"
done

# One h2load run: prints "<req/s> <mean latency>" (latency as h2load prints it, e.g. 95us).
measure() {  # proto clients url
  local proto=$1 clients=$2 url=$3 threads=1 flags=()
  [ "$clients" -gt 1 ] && threads=4
  [ "$proto" = h1 ] && flags+=(--h1)
  local out
  out=$(taskset -c "$CLIENT_CPUS" h2load "${flags[@]}" -c "$clients" -t "$threads" -m 1 -D "$DURATION" --warm-up-time="$WARMUP" "$url" 2>&1) ||
    { echo "$out" >&2; fail "h2load failed for $url"; }
  echo "$out" | grep -q " 0 failed, 0 errored" || { echo "$out" >&2; fail "requests failed for $url"; }
  local rps mean
  rps=$(echo "$out" | sed -n 's/.*finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p')
  mean=$(echo "$out" | awk '/^time for request:/ {print $6}')
  echo "$rps $mean"
}

# Latency texts (us, ms, s) in microseconds, for the ratio.
to_us() {
  awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /ms$/) v *= 1000; else if (t ~ /us$/) v *= 1; else if (t ~ /s$/) v *= 1000000; print v }'
}

# The median run of several "<req/s> <latency>" pairs, by requests per second, and the median
# latency of the same runs.
median() {
  local rps lat
  rps=$(printf '%s\n' "$@" | awk '{print $1}' | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')
  lat=$(for m in "$@"; do set -- $m; echo "$(to_us "$2") $2"; done | sort -g | awk '{v[NR] = $2} END {print v[int((NR + 1) / 2)]}')
  echo "$rps $lat"
}

printf '%-8s %-4s %7s | %12s %9s | %12s %9s | %9s %9s\n' path proto clients "ours req/s" latency "nginx req/s" latency "rps ratio" "lat ratio"
for path in $PATHS; do
  for proto in h1 h2c; do
    for clients in 1 64; do
      ng_port=$nginx_h1_port our_port=$ours_h1_port
      [ "$proto" = h2c ] && ng_port=$nginx_h2_port our_port=$ours_h2_port
      ours=() theirs=()
      for _ in $(seq "$ROUNDS"); do
        ours+=("$(measure "$proto" "$clients" "http://127.0.0.1:$our_port$path")")
        theirs+=("$(measure "$proto" "$clients" "http://127.0.0.1:$ng_port$path")")
      done
      read -r our_rps our_lat < <(median "${ours[@]}")
      read -r ng_rps ng_lat < <(median "${theirs[@]}")
      ratio=$(awk -v a="$our_rps" -v b="$ng_rps" 'BEGIN { printf "%.2f", a / b }')
      lat_ratio=$(awk -v a="$(to_us "$our_lat")" -v b="$(to_us "$ng_lat")" 'BEGIN { printf "%.2f", b / a }')
      printf '%-8s %-4s %7s | %12s %9s | %12s %9s | %9s %9s\n' "$path" "$proto" "$clients" "$our_rps" "$our_lat" "$ng_rps" "$ng_lat" "$ratio" "$lat_ratio"
    done
  done
done
if [ "$NOISE_FLOOR" = 1 ]; then
  echo "\"ours\" is a second nginx: how far a ratio is from 1.00 is how far two runs of one server differ here"
  exit 0
fi
echo "ratios are ours/nginx for requests per second and nginx/ours for latency: above 1.00 means the agent is ahead"
kill -0 "$agent_pid" 2>/dev/null || { cat "$work/agent.log" >&2; fail "the agent exited during the run"; }
