#!/usr/bin/env bash
# The client in VPN mode beside proxy mode and beside no proxy at all, measured in one run: bulk
# transfers by curl and new connections, between two network namespaces made for the run. "home"
# holds the client and the applications (curl, bench/proxy_bench.py); "net" holds ivek-server, the
# origins on 192.0.2.80 and home's default gateway, joined to home by a veth pair.
#
#   bench/vpn_throughput.sh       (as root; IVEK_BENCH_MIB=<n> changes the 1024 MiB per transfer,
#                                  IVEK_BENCH_SEQUENTIAL=<n> the 1000 one-after-another and
#                                  IVEK_BENCH_CONCURRENT=<n> the 2000 50-at-a-time connections,
#                                  IVEK_BENCH_UPLOADS=<n> the 200 uploads at once,
#                                  IVEK_BENCH_MTUS="<n> ..." the VPN rows' MTUs, "1500 9000 0 1500/off"
#                                  (/off: with the TUN device's segmentation offload switched off,
#                                  as on Windows, whose Wintun adapter has none),
#                                  BUILD_DIR=<dir> the release build folder)
#
# Rows: "no proxy" (curl straight over the veth), "proxy" (the client without [tun], curl through
# its SOCKS5 listener), and "vpn mtu=N" (the client with [tun] enabled and mtu N: 1500, 9000, and
# the default 0, whose segments are 536 bytes; curl connects to the origin's address and the
# adapter's routes take it); "vpn N nooff" the same with IVEK_TUN_OFFLOAD=off. Every client row uses the same server and the same upstream. Columns
# as bench/proxy_throughput.sh: MB/s (10^6 payload bytes per second), CPU seconds per GiB of
# ivek-client alone and of ivek-client + ivek-server, and the client's peak resident memory.
# Downloads come from nginx and are hashed as they arrive; uploads go to bench/proxy_bench.py,
# which answers their size and SHA-256 ("check" column). Without the SOCKS5 proxy, 200 uploads of
# random lengths up to 4 MiB also go at once, each on a connection of its own and each checked.
#
# The machine's own routes, addresses and resolver file are not touched: the client runs in
# "home" with a private /etc, and the namespaces go when the run ends.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
mib=${IVEK_BENCH_MIB:-1024}
sequential=${IVEK_BENCH_SEQUENTIAL:-1000}
concurrent=${IVEK_BENCH_CONCURRENT:-2000}
num_uploads=${IVEK_BENCH_UPLOADS:-200}
read -ra mtus <<<"${IVEK_BENCH_MTUS:-1500 9000 0 1500/off}"
build=${BUILD_DIR:-$root/build/release}
# shellcheck source=bench/lib/processes.sh
source "$root/bench/lib/processes.sh"
# shellcheck source=scripts/lib/netns.sh
source "$root/scripts/lib/netns.sh"

if ((EUID != 0)) || [[ ! -c /dev/net/tun ]]; then
  echo "bench/vpn_throughput.sh needs root (network namespaces, a TUN device) and /dev/net/tun" >&2
  exit 1
fi
install_missing nginx:nginx-light curl:curl openssl:openssl
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target ivek-client ivek-server >/dev/null

home=ivek-bench-home-$$
net=ivek-bench-net-$$
gateway=10.99.0.1
origin_ip=192.0.2.80
origin=$origin_ip:8080
bytes=$((mib << 20))
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns delete "$home" 2>/dev/null || true
  ip netns delete "$net" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

make_namespace_pair "$home" "$net" "$gateway"
# Outside home's own subnet, so that only the adapter's routes decide how home reaches it.
ip -n "$net" addr add "$origin_ip/32" dev lo

run_curl() {
  ip netns exec "$home" curl "$@"
}
# Waits until something in namespace $1 accepts TCP connections on address:port $2.
wait_listening() {
  for _ in $(seq 200); do
    if ip netns exec "$1" bash -c "exec 3<>/dev/tcp/${2%:*}/${2##*:}" 2>/dev/null; then return; fi
    sleep 0.05
  done
  echo "nothing listens on $2 in $1" >&2
  exit 1
}

# --- origins, in "net" -----------------------------------------------------------------------
make_bulk_file
tiny=$(head -c 48 /dev/urandom | base64 -w0)
printf '%s' "$tiny" >"$tmp/www/tiny"
nginx_conf "$tmp" "$origin"
ip netns exec "$net" nginx -p "$tmp/nginx" -c "$tmp/nginx.conf" -e "$tmp/nginx/error.log" &
pids+=("$!")
ip netns exec "$net" python3 "$root/bench/proxy_bench.py" upload-origin "$origin_ip" >"$tmp/upload-origin.out" &
pids+=("$!")
upload_origin=$origin_ip:$(wait_line "$tmp/upload-origin.out" "listening ")
wait_listening "$net" "$origin"

# --- ivek-server, in "net" -------------------------------------------------------------------
# Each wrapper ends in exec, so the process id the caller keeps is the program's own.
printf '#!/bin/sh\nexec ip netns exec %s %s "$@"\n' "$net" "$build/ivek-server/ivek-server" >"$tmp/server-in-net"
# The client rewrites its resolver file in VPN mode: it gets a private /etc.
printf '#!/bin/sh\nexec ip netns exec %s unshare --mount --propagation private sh -c '\''mount -t tmpfs tmpfs /etc && echo "nameserver %s" >/etc/resolv.conf && exec "$0" "$@"'\'' %s "$@"\n' \
  "$home" "$gateway" "$build/ivek-client/ivek-client" >"$tmp/client-in-home"
chmod +x "$tmp/server-in-net" "$tmp/client-in-home"
start_ivek_server "$tmp/server-in-net" "$tmp" "$gateway:18443"
ivek_server_pid=$server_pid

# start_client <name> <mtu, or - for proxy mode>: starts the client in "home" and waits for its
# warm pool and, in VPN mode, its routes. Sets client_pid and client_port.
start_client() {
  local tun=""
  if [[ $2 != - ]]; then
    tun=$(cat <<EOF
[dns]
listen = "127.0.0.1:53"
upstream_direct = "$gateway:53"

[tun]
enabled = true
interface_name = "ivekbench0"
address = "10.7.0.2/24"
mtu = $2
EOF
    )
  fi
  start_ivek_client "$tmp/client-in-home" "$tmp" "$1" "$tun"
  [[ $2 == - ]] || wait_line "$tmp/$1.out" "ivek-tun: routes applied" >/dev/null
}
# Ends the client on SIGTERM, which takes its routes down, and waits for it.
stop_client() {
  kill -TERM "$client_pid"
  wait "$client_pid" 2>/dev/null || true
}

results=$tmp/results
connections=$tmp/connections
uploads=$tmp/uploads
: >"$results"
: >"$connections"
: >"$uploads"
# measure <name> <client pid or -> [<the client's SOCKS5 port>]: both transfers and both
# connection tests, through the SOCKS5 proxy when its port is given.
measure() {
  local name=$1 client=$2 server=$ivek_server_pid socks=${3:-} proxy=()
  [[ $client == - ]] && server=-
  [[ -n $socks ]] && proxy=(--socks5 "127.0.0.1:$socks")
  transfer "$name" "$client" "$server" down "$origin" "${proxy[@]}"
  transfer "$name" "$client" "$server" up "$upload_origin" "${proxy[@]}"
  for mode in "$sequential 1" "$concurrent 50"; do
    # shellcheck disable=SC2086 # the mode is two words: count and concurrency
    out=$(ip netns exec "$home" python3 "$root/bench/proxy_bench.py" connections "$origin" /tiny "$tiny" $mode $socks)
    echo "$name	${mode#* }	$out" >>"$connections"
  done
  if [[ -z $socks ]]; then
    out=$(ip netns exec "$home" python3 "$root/bench/proxy_bench.py" uploads "$upload_origin" "$num_uploads" $((4 << 20)))
    echo "$name	$out" >>"$uploads"
  fi
}

measure "no proxy" -
start_client proxy -
measure "proxy" "$client_pid" "$client_port"
stop_client
for row in "${mtus[@]}"; do
  mtu=${row%/off}
  name="vpn mtu=$mtu"
  if [[ $row == */off ]]; then
    export IVEK_TUN_OFFLOAD=off
    name="vpn $mtu nooff"
  fi
  start_client "vpn-${row/\//-}" "$mtu"
  measure "$name" "$client_pid"
  stop_client
  unset IVEK_TUN_OFFLOAD
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

python3 - "$root/bench/lib" "$results" "$connections" "$uploads" "$bytes" "$load_start" "$load_end" "$(nproc)" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from report import print_connections, print_transfers, read_connections, read_transfers
results, connections, uploads, size, load_start, load_end, cores = sys.argv[2:]
size = int(size)
rows = read_transfers(results, size)

print(f"load average at start: {load_start}; {cores} cores shared with other work")
print(f"bulk transfers of {size >> 20} MiB between two namespaces over a veth pair")
print_transfers(rows)
print()
print("new connections (connect, SOCKS5 for the proxy row, 64-byte GET, close)")
print_connections(read_connections(connections))
print()
print("uploads at once, random lengths up to 4 MiB, each checked by its SHA-256")
print(f"{'through':<14}{'checked':>8}{'failed':>8}{'MB':>8}{'seconds':>9}")
for line in open(uploads):
    name, out = line.rstrip("\n").split("\t")
    u = {k: float(v) for k, v in (f.split("=") for f in out.split())}
    print(f"{name:<14}{int(u['checked']):>8}{int(u['failed']):>8}{u['bytes'] / 1e6:>8.0f}{u['seconds']:>9.2f}")

print()
print("goals (VPN mode at mtu = 1500 against proxy mode)")
by = {(r["name"], r["dir"]): r for r in rows}
def goal(text, value, target, met):
    print(f"  {text:<44}{value:>10}   goal {target:<10}{'met' if met else 'MISSED'}")
for d in ("down", "up") if ("vpn mtu=1500", "down") in by else ():
    vpn, proxy = by[("vpn mtu=1500", d)], by[("proxy", d)]
    goal(f"{d}: MB/s, vpn / proxy", f"{vpn['mbps'] / proxy['mbps']:.2f}x", ">= 0.8x", vpn["mbps"] >= 0.8 * proxy["mbps"])
    goal(f"{d}: client CPU s/GiB, vpn / proxy", f"{vpn['client'] / proxy['client']:.2f}x", "<= 1.3x",
         vpn["client"] <= 1.3 * proxy["client"])
print(f"load average at end: {load_end}")
PY
