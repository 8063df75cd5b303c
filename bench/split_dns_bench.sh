#!/usr/bin/env bash
# Fake answers of the client's split-DNS resolver against a local unbound answering the same names
# from local-data, both measured with dnsperf in the same run.
#
#   bench/split_dns_bench.sh <path to ivek-client> [seconds per run, default 10]
#
# Build the client in a Release build directory. dnsperf (Debian package) is installed when
# missing. Everything runs inside a network namespace made here, with loopback only, so nothing
# can leave the machine. Both servers get the same 1,000 names, asked in turn with 256 queries
# outstanding; the resolver routes every name through its upstream, so each answer is a fake
# address (the first round assigns them, every later query finds its name in the table). unbound
# runs with one thread per core, as the client does. Figures per server: queries per second,
# lost queries, and the server's CPU time per answered query (user + system time of the process
# from /proc, divided by the answers).
set -euo pipefail

if [[ $# -lt 1 || ! -x "$1" ]]; then
  echo "usage: $0 <ivek-client binary> [seconds]" >&2
  exit 2
fi
client=$(realpath "$1")
seconds=${2:-10}
if ! command -v dnsperf >/dev/null; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq dnsperf >/dev/null
fi

ns="ivek-dnsperf-$$"
tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  ip netns delete "$ns" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
in_ns() { ip netns exec "$ns" "$@"; }

unbound_port=15353
client_port=15354
names=1000
for ((i = 0; i < names; i++)); do echo "n$i.bench A"; done > "$tmp/queries"

{
  cat <<CONF
server:
  interface: 127.0.0.1@$unbound_port
  port: $unbound_port
  do-ip6: no
  do-tcp: no
  num-threads: $(nproc)
  so-reuseport: yes
  username: ""
  chroot: ""
  pidfile: ""
  directory: "$tmp"
  use-syslog: no
  logfile: ""
  verbosity: 0
  module-config: "iterator"
  local-zone: "." refuse
  local-zone: "bench." static
CONF
  for ((i = 0; i < names; i++)); do echo "  local-data: \"n$i.bench. 300 IN A 192.0.2.$((i % 250 + 1))\""; done
  printf 'remote-control:\n  control-enable: no\n'
} > "$tmp/unbound.conf"

cat > "$tmp/client.toml" <<CONF
mixed_listen = "127.0.0.1:0"
[[upstreams]]
id = "edge"
server = "203.0.113.7:8443"
sni = "edge.test"
uuid = "5f0c8e2a3d1b4a6f9e278c4b1d2a6f30"
[dns]
listen = "127.0.0.1:$client_port"
CONF

# `ip netns exec` replaces itself with the program, so these are the servers' own process ids.
ip netns exec "$ns" unbound -d -c "$tmp/unbound.conf" >"$tmp/unbound.log" 2>&1 &
pids+=($!)
ip netns exec "$ns" "$client" --config "$tmp/client.toml" >"$tmp/client.log" 2>&1 &
pids+=($!)

wait_for() {
  local port=$1
  for _ in $(seq 100); do
    if in_ns dig @127.0.0.1 -p "$port" +short +tries=1 +time=1 n0.bench A | grep -q .; then return 0; fi
    sleep 0.1
  done
  echo "nothing answers on port $port" >&2
  exit 1
}
wait_for $unbound_port
wait_for $client_port

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

run() {
  local label=$1 pid=$2 port=$3
  local before after out
  before=$(cpu_ticks "$pid")
  out=$(in_ns dnsperf -s 127.0.0.1 -p "$port" -d "$tmp/queries" -q 256 -l "$seconds" -c 4)
  after=$(cpu_ticks "$pid")
  local completed lost qps
  completed=$(awk '/Queries completed:/ { print $3 }' <<<"$out")
  lost=$(awk '/Queries lost:/ { print $3 }' <<<"$out")
  qps=$(awk '/Queries per second:/ { print $4 }' <<<"$out")
  awk -v l="$label" -v q="$qps" -v c="$completed" -v lo="$lost" -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%-22s %12.0f qps  %10d answered  %6d lost  %6.2f us CPU/query\n", l, q, c, lo, t * 1e6 / hz / c }'
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores; dnsperf -q 256 -c 4 -l $seconds"
run "unbound (local-data)" "${pids[0]}" $unbound_port
run "ivek-client (fake)" "${pids[1]}" $client_port
