#!/usr/bin/env bash
# The client in proxy mode beside what users run instead: bulk transfers and new connections
# through ivek-client and ivek-server, `ssh -D`, a stunnel pair and a dante SOCKS5 server, and
# the same without any proxy, all measured in one run on this machine.
#
#   bench/proxy_throughput.sh       (IVEK_BENCH_MIB=<n> changes the 1024 MiB per transfer,
#                                    IVEK_BENCH_SEQUENTIAL=<n> the 2000 one-after-another and
#                                    IVEK_BENCH_CONCURRENT=<n> the 5000 50-at-a-time connections,
#                                    BUILD_DIR=<dir> the release build folder,
#                                    BASELINE_BUILD_DIR=<dir> a build whose ivek-client and
#                                    ivek-server run beside ours as the "base" rows: an earlier
#                                    commit, to compare before and after in one run,
#                                    IVEK_BENCH_ROUNDS=<n> how often the ivek and base transfers
#                                    run, taking turns; each row then shows the median of its
#                                    rounds, as two loopback transfers in a row can differ by a
#                                    tenth on two shared cores)
#
# The peers come from Debian packages (installed when missing) and run from a temporary folder
# with configurations of their own; the system's services and their configurations are not
# touched. After the build the script runs itself again in new network, mount and process
# namespaces: loopback is the only network, the namespace's own /run holds sshd's privilege
# separation folder, and nothing outlives the run.
#
# The origin is nginx (the bulk file by sendfile, a 64-byte file for the connection test) and,
# for uploads, bench/proxy_bench.py, which reads each body to its end and answers its size and
# SHA-256. curl is the client of every transfer; each download is hashed as it arrives and each
# upload is checked by the origin's answer ("check" column). Columns:
#   MB/s             10^6 payload bytes per second, curl's start to its end
#   client, both     CPU seconds per GiB (user + system, from /proc/<pid>/stat, children
#                    included) of the client end, and of client end + server end: ivek-client +
#                    ivek-server, ssh + sshd, stunnel + stunnel, dante alone (its only end)
#   RSS              the client end's highest resident memory (MB) sampled every 50 ms during
#                    the transfer, summed over its processes
# New connections: TCP connect, SOCKS5 greeting and CONNECT (none without a proxy), an HTTP/1.0
# GET of the 64-byte file and its response read to the close, by bench/proxy_bench.py, first one
# after another, then 50 at a time; connections per second and the latency of one connection.
# "ivek no-early" is a second client with zero_rtt_max = 0: without the wait of up to 50 ms for a
# pipelining client's early bytes that a tunnelled CONNECT otherwise starts with.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
mib=${IVEK_BENCH_MIB:-1024}
sequential=${IVEK_BENCH_SEQUENTIAL:-2000}
concurrent=${IVEK_BENCH_CONCURRENT:-5000}
rounds=${IVEK_BENCH_ROUNDS:-1}
build=${BUILD_DIR:-$root/build/release}
# shellcheck source=bench/lib/processes.sh
source "$root/bench/lib/processes.sh"

if [[ ${IVEK_BENCH_IN_NAMESPACE:-} != 1 ]]; then
  install_missing /usr/sbin/sshd:openssh-server ssh:openssh-client stunnel4:stunnel4 danted:dante-server \
    nginx:nginx-light curl:curl openssl:openssl
  cmake --preset release -B "$build" >/dev/null
  cmake --build "$build" --target ivek-client ivek-server >/dev/null
  exec unshare --net --mount --pid --kill-child=TERM --mount-proc \
    env IVEK_BENCH_IN_NAMESPACE=1 BUILD_DIR="$build" "$0" "$@"
fi

trap 'exit 130' INT TERM
ip link set lo up
mount -t tmpfs tmpfs /run
mkdir -m 755 /run/sshd
server_bin=$build/ivek-server/ivek-server
client_bin=$build/ivek-client/ivek-client
bytes=$((mib << 20))
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# --- origin ----------------------------------------------------------------------------------
make_bulk_file
tiny=$(head -c 48 /dev/urandom | base64 -w0)
printf '%s' "$tiny" >"$tmp/www/tiny"
origin_port=$(free_port)
nginx_conf "$tmp" "127.0.0.1:$origin_port"
nginx -p "$tmp/nginx" -c "$tmp/nginx.conf" -e "$tmp/nginx/error.log" &
pids+=("$!")
python3 "$root/bench/proxy_bench.py" upload-origin >"$tmp/upload-origin.out" &
pids+=("$!")
upload_port=$(wait_line "$tmp/upload-origin.out" "listening ")
wait_port "$origin_port"

# --- ivek-server and ivek-client, every connection through the tunnel -------------------------
start_ivek_server "$server_bin" "$tmp"
ivek_server_pid=$server_pid
start_ivek_client "$client_bin" "$tmp" client ""
ivek_client_pid=$client_pid mixed_port=$client_port
# A tunnelled SOCKS5 CONNECT first waits up to 50 ms for a pipelining client's early bytes; this
# second client has that wait switched off, to show what it costs a new connection.
start_ivek_client "$client_bin" "$tmp" client-no-early "zero_rtt_max = 0"
no_early_port=$client_port

# --- the baseline's ivek-server and ivek-client, when given -----------------------------------
if [[ -n ${BASELINE_BUILD_DIR:-} ]]; then
  mkdir "$tmp/base"
  start_ivek_server "$BASELINE_BUILD_DIR/ivek-server/ivek-server" "$tmp/base"
  base_server_pid=$server_pid
  start_ivek_client "$BASELINE_BUILD_DIR/ivek-client/ivek-client" "$tmp" base ""
  base_client_pid=$client_pid base_port=$client_port
fi

# --- ssh -D to an sshd of our own ------------------------------------------------------------
sshd_port=$(free_port)
ssh_socks_port=$(free_port)
ssh-keygen -q -t ed25519 -N '' -f "$tmp/ssh_host_key"
ssh-keygen -q -t ed25519 -N '' -f "$tmp/ssh_user_key"
cp "$tmp/ssh_user_key.pub" "$tmp/authorized_keys"
echo "[127.0.0.1]:$sshd_port $(cat "$tmp/ssh_host_key.pub")" >"$tmp/known_hosts"
cat >"$tmp/sshd_config" <<EOF
ListenAddress 127.0.0.1:$sshd_port
HostKey $tmp/ssh_host_key
AuthorizedKeysFile $tmp/authorized_keys
PidFile none
StrictModes no
UsePAM no
UseDNS no
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
AllowTcpForwarding yes
Ciphers aes128-gcm@openssh.com
LogLevel ERROR
EOF
/usr/sbin/sshd -D -e -f "$tmp/sshd_config" 2>"$tmp/sshd.err" &
sshd_pid=$!
pids+=("$sshd_pid")
wait_port "$sshd_port"
ssh -N -F /dev/null -D "127.0.0.1:$ssh_socks_port" -c aes128-gcm@openssh.com -p "$sshd_port" \
  -i "$tmp/ssh_user_key" -o IdentitiesOnly=yes -o BatchMode=yes -o ExitOnForwardFailure=yes \
  -o UserKnownHostsFile="$tmp/known_hosts" -o StrictHostKeyChecking=yes root@127.0.0.1 2>"$tmp/ssh.err" &
ssh_pid=$!
pids+=("$ssh_pid")
wait_port "$ssh_socks_port"

# --- stunnel pair ----------------------------------------------------------------------------
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench.local \
  -keyout "$tmp/stunnel.key" -out "$tmp/stunnel.crt" 2>/dev/null
st_down_server=$(free_port) st_up_server=$(free_port) st_down_client=$(free_port) st_up_client=$(free_port)
stunnel_conf "$tmp/stunnel-server.conf" "cert = $tmp/stunnel.crt"$'\n'"key = $tmp/stunnel.key" \
  down "$st_down_server" "$origin_port" up "$st_up_server" "$upload_port"
stunnel_conf "$tmp/stunnel-client.conf" "client = yes" \
  down "$st_down_client" "$st_down_server" up "$st_up_client" "$st_up_server"
stunnel4 "$tmp/stunnel-server.conf" 2>"$tmp/stunnel-server.log" &
st_server_pid=$!
pids+=("$st_server_pid")
stunnel4 "$tmp/stunnel-client.conf" 2>"$tmp/stunnel-client.log" &
st_client_pid=$!
pids+=("$st_client_pid")
wait_port "$st_down_client"
wait_port "$st_up_client"

# --- dante -----------------------------------------------------------------------------------
dante_port=$(free_port)
cat >"$tmp/danted.conf" <<EOF
logoutput: stderr
internal: 127.0.0.1 port = $dante_port
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
EOF
danted -f "$tmp/danted.conf" -p "$tmp/danted.pid" 2>"$tmp/danted.err" &
dante_pid=$!
pids+=("$dante_pid")
wait_port "$dante_port"

# --- bulk transfers --------------------------------------------------------------------------
results=$tmp/results
: >"$results"

for direction in down up; do
  port=$([[ $direction == down ]] && echo "$origin_port" || echo "$upload_port")
  st_port=$([[ $direction == down ]] && echo "$st_down_client" || echo "$st_up_client")
  transfer "no proxy" - - "$direction" "127.0.0.1:$port"
  for ((round = 0; round < rounds; round++)); do
    transfer "ivek SOCKS5" "$ivek_client_pid" "$ivek_server_pid" "$direction" "127.0.0.1:$port" \
      --socks5-hostname "127.0.0.1:$mixed_port"
    transfer "ivek CONNECT" "$ivek_client_pid" "$ivek_server_pid" "$direction" "127.0.0.1:$port" \
      -p -x "http://127.0.0.1:$mixed_port"
    if [[ -n ${BASELINE_BUILD_DIR:-} ]]; then
      transfer "base SOCKS5" "$base_client_pid" "$base_server_pid" "$direction" "127.0.0.1:$port" \
        --socks5-hostname "127.0.0.1:$base_port"
      transfer "base CONNECT" "$base_client_pid" "$base_server_pid" "$direction" "127.0.0.1:$port" \
        -p -x "http://127.0.0.1:$base_port"
    fi
  done
  transfer "ssh -D" "$ssh_pid" "$sshd_pid" "$direction" "127.0.0.1:$port" --socks5-hostname "127.0.0.1:$ssh_socks_port"
  transfer "stunnel" "$st_client_pid" "$st_server_pid" "$direction" "127.0.0.1:$st_port"
  transfer "dante" "$dante_pid" - "$direction" "127.0.0.1:$port" --socks5 "127.0.0.1:$dante_port"
done
ivek_hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$ivek_client_pid/status")

# --- new connections -------------------------------------------------------------------------
connections=$tmp/connections
: >"$connections"
for target in "no proxy:" "ivek SOCKS5:$mixed_port" "ivek no-early:$no_early_port" "ssh -D:$ssh_socks_port" \
  "dante:$dante_port"; do
  for mode in "$sequential 1" "$concurrent 50"; do
    # shellcheck disable=SC2086 # the mode is two words: count and concurrency
    out=$(python3 "$root/bench/proxy_bench.py" connections "$origin_port" /tiny "$tiny" $mode ${target#*:})
    echo "${target%%:*}	${mode#* }	$out" >>"$connections"
  done
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

python3 - "$root/bench/lib" "$results" "$connections" "$bytes" "$ivek_hwm" "$load_start" "$load_end" "$(nproc)" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from report import print_connections, print_transfers, read_connections, read_transfers
results, connections, size, hwm_kb, load_start, load_end, cores = sys.argv[2:]
size = int(size)
rows = read_transfers(results, size)
conns = read_connections(connections)

print(f"load average at start: {load_start}; {cores} cores shared with other work")
print(f"bulk transfers of {size >> 20} MiB")
print_transfers(rows)
print(f"ivek-client VmHWM after the transfers (start-up included): {int(hwm_kb) * 1024 / 1e6:.1f} MB")
print()
print("new connections (connect, SOCKS5, 64-byte GET, close)")
print_connections(conns)

print()
print("goals")
by = {(r["name"], r["dir"]): r for r in rows}
def goal(text, value, target, met):
    print(f"  {text:<52}{value:>10}   goal {target:<12}{'met' if met else 'MISSED'}")
for d in ("down", "up"):
    ivek, ssh, dante = by[("ivek SOCKS5", d)], by[("ssh -D", d)], by[("dante", d)]
    goal(f"{d}: ivek SOCKS5 MB/s / ssh -D MB/s", f"{ivek['mbps'] / ssh['mbps']:.2f}x", ">= 1.5x",
         ivek["mbps"] >= 1.5 * ssh["mbps"])
    goal(f"{d}: ivek SOCKS5 MB/s / dante MB/s (stretch)", f"{ivek['mbps'] / dante['mbps']:.2f}x", ">= 1.0x",
         ivek["mbps"] >= dante["mbps"])
ivek_rows = [r for r in rows if r["name"].startswith("ivek")]
worst_cpu = max(r["client"] for r in ivek_rows)
goal("ivek-client CPU s/GiB (worst ivek row)", f"{worst_cpu:.2f}", "<= 1.0", worst_cpu <= 1.0)
ratio = conns[("ivek SOCKS5", "1")]["per_second"] / conns[("no proxy", "1")]["per_second"]
goal("ivek SOCKS5 / no proxy, new connections one at a time", f"{ratio:.2f}x", ">= 0.35x", ratio >= 0.35)
ratio = conns[("ivek no-early", "1")]["per_second"] / conns[("no proxy", "1")]["per_second"]
goal("  the same with zero_rtt_max = 0", f"{ratio:.2f}x", ">= 0.35x", ratio >= 0.35)
peak = max(r["rss"] for r in ivek_rows)
goal("ivek-client RSS under bulk load, MB (highest sample)", f"{peak:.1f}", "<= 16", peak <= 16)
print(f"load average at end: {load_end}")
PY
