#!/usr/bin/env bash
# Tunnel throughput and connection set-up time against ivek-server, beside plain loopback TCP and
# stunnel (TLS 1.3, AES-128-GCM) measured in the same run.
#
#   bench/tunnel_throughput.sh            (BYTES=<n> changes the 1 GiB per transfer,
#                                          SETUPS=<n> the 1000 connection set-ups,
#                                          BUILD_DIR=<dir> the release build folder)
#
# Every transfer runs on loopback: the client end (ivek-tunnel-bench, or stunnel's client) to the
# server end (ivek-server, or stunnel's server) to a target process that discards ("up") or sends
# ("down") the bytes. Columns:
#   MB/s             10^6 payload bytes per second, end to end
#   client, server   CPU seconds per GiB of each end (user + system, from the processes' own
#                    accounting: getrusage for ivek-tunnel-bench, /proc/<pid>/stat for the others)
#   both             the two ends together
# The tunnel client end is the whole ivek-tunnel-bench process, which also produces or consumes
# the data (a reused buffer); stunnel's client end is stunnel alone, its data comes from a separate
# plain TCP client. Set-up time covers TCP connect, handshake ("reality" mode), authentication
# record and the Caps exchange, one after another, median and 99th percentile.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bytes=${BYTES:-1073741824}
setups=${SETUPS:-1000}
build=${BUILD_DIR:-$root/build/tunnel-bench}

if ! command -v stunnel4 >/dev/null && ! command -v stunnel >/dev/null; then
  sudo_cmd=""
  [[ $(id -u) -ne 0 ]] && sudo_cmd=sudo
  $sudo_cmd apt-get install -y stunnel4 >/dev/null
fi
stunnel_bin=$(command -v stunnel4 || command -v stunnel)

cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target ivek-server ivek-tunnel-bench >/dev/null
server_bin=$build/ivek-server/ivek-server
bench_bin=$build/ivek-server/ivek-tunnel-bench

# shellcheck source=bench/lib/processes.sh
source "$root/bench/lib/processes.sh"

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# --- targets ---------------------------------------------------------------------------------
"$bench_bin" target >"$tmp/target.out" &
pids+=($!)
sink_port=$(wait_line "$tmp/target.out" "sink ")
source_port=$(wait_line "$tmp/target.out" "source ")

# --- ivek-server in "reality" mode -----------------------------------------------------------
start_ivek_server "$server_bin" "$tmp"

# --- stunnel pair ----------------------------------------------------------------------------
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench.local \
  -keyout "$tmp/stunnel.key" -out "$tmp/stunnel.crt" 2>/dev/null
st_sink_server=$(free_port) st_source_server=$(free_port) st_sink_client=$(free_port) st_source_client=$(free_port)
stunnel_conf "$tmp/stunnel-server.conf" "cert = $tmp/stunnel.crt"$'\n'"key = $tmp/stunnel.key" \
  sink "$st_sink_server" "$sink_port" source "$st_source_server" "$source_port"
stunnel_conf "$tmp/stunnel-client.conf" "client = yes" \
  sink "$st_sink_client" "$st_sink_server" source "$st_source_client" "$st_source_server"
"$stunnel_bin" "$tmp/stunnel-server.conf" 2>"$tmp/stunnel-server.log" &
st_server_pid=$!
pids+=($st_server_pid)
"$stunnel_bin" "$tmp/stunnel-client.conf" 2>"$tmp/stunnel-client.log" &
st_client_pid=$!
pids+=($st_client_pid)
sleep 1

# --- transfers -------------------------------------------------------------------------------
results=$tmp/results
: >"$results"
# record <name> <direction> <driver output> <client cpu> <server cpu>
record() {
  echo "$1 $2 $3 client_cpu=$4 server_cpu=$5" >>"$results"
}
field() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { print a - b }'; }

for direction in up down; do
  port=$([[ $direction == up ]] && echo "$sink_port" || echo "$source_port")
  for streams in 1 4; do
    s0=$(cpu_of "$server_pid")
    out=$("$bench_bin" tunnel "$server_addr" "$public_key" "$user" "$direction" "$streams" "$bytes" "$port")
    s1=$(cpu_of "$server_pid")
    record "ivek-${streams}-stream" "$direction" "$out" "$(field "$out" cpu)" "$(minus "$s1" "$s0")"
  done

  out=$("$bench_bin" plain "$port" "$direction" "$bytes")
  record "plain-tcp" "$direction" "$out" "-" "-"

  st_port=$([[ $direction == up ]] && echo "$st_sink_client" || echo "$st_source_client")
  c0=$(cpu_of "$st_client_pid") s0=$(cpu_of "$st_server_pid")
  out=$("$bench_bin" plain "$st_port" "$direction" "$bytes")
  c1=$(cpu_of "$st_client_pid") s1=$(cpu_of "$st_server_pid")
  record "stunnel-tls13" "$direction" "$out" "$(minus "$c1" "$c0")" "$(minus "$s1" "$s0")"
done

setup_out=$("$bench_bin" setup "$server_addr" "$public_key" "$user" "$setups")

python3 - "$results" "$setup_out" "$setups" <<'PY'
import sys
gib = 1 << 30
rows = []
for line in open(sys.argv[1]):
    name, direction, *fields = line.split()
    kv = dict(f.split("=", 1) for f in fields)
    n, secs = int(kv["bytes"]), float(kv["seconds"])
    def per_gib(key):
        return None if kv[key] == "-" else float(kv[key]) * gib / n
    rows.append((direction, name, n / secs / 1e6, per_gib("client_cpu"), per_gib("server_cpu")))

def fmt(v):
    return f"{v:>8.2f}" if v is not None else f"{'-':>8}"

print(f"{'direction':<10}{'transfer':<16}{'MB/s':>9}{'client':>9}{'server':>9}{'both':>9}   (CPU s/GiB)")
for direction, name, mbps, client, server in rows:
    both = client + server if client is not None and server is not None else None
    print(f"{direction:<10}{name:<16}{mbps:>9.0f}{fmt(client)} {fmt(server)} {fmt(both)}")
for direction in ("up", "down"):
    by = {name: mbps for d, name, mbps, _, _ in rows if d == direction}
    print(f"{direction}: 1 stream / stunnel = {by['ivek-1-stream'] / by['stunnel-tls13']:.2f}x, "
          f"4 streams / 1 stream = {by['ivek-4-stream'] / by['ivek-1-stream']:.2f}x")
setup = dict(f.split("=") for f in sys.argv[2].split())
print(f"connection set-up over {sys.argv[3]}: median {float(setup['median_ms']):.2f} ms, "
      f"p99 {float(setup['p99_ms']):.2f} ms")
PY
