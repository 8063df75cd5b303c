#!/usr/bin/env bash
# One paused stream beside a bulk transfer on the same tunnel connection: a client whose pool holds
# a single connection carries a download that its application reads nothing of for a minute (or
# an upload to a target that reads nothing for a minute), and meanwhile curl moves 256 MiB down
# and then up through the same connection. The bulk figures are compared with the same transfers
# on their own, measured in the same run, against a server that offers flow control and against
# one that does not (as servers before it); afterwards the paused stream's bytes are checked.
#
#   bench/paused_stream.sh      (IVEK_BENCH_MIB=<n> changes the 256 MiB per transfer,
#                                IVEK_BENCH_PAUSE=<s> the 60 s pause, BUILD_DIR=<dir> the release
#                                build folder)
#
# Runs itself again in new network, mount and process namespaces (loopback only, nothing outlives
# the run). The origin is bench/proxy_bench.py bulk-origin (the file by sendfile; uploads read to
# their end and answered with size and SHA-256); the paused download is its paused-download.
# The bulk transfers are bench/lib/processes.sh's transfer. Columns: MB/s of 10^6 payload bytes per
# second from curl's start to its end, and that figure over the same transfer with nothing paused
# ("vs alone"; the goal is at least 0.8).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
mib=${IVEK_BENCH_MIB:-256}
pause=${IVEK_BENCH_PAUSE:-60}
build=${BUILD_DIR:-$root/build/release}
# shellcheck source=bench/lib/processes.sh
source "$root/bench/lib/processes.sh"

if [[ ${IVEK_BENCH_IN_NAMESPACE:-} != 1 ]]; then
  cmake --preset release -B "$build" >/dev/null
  cmake --build "$build" --target ivek-client ivek-server >/dev/null
  exec unshare --net --mount --pid --kill-child=TERM --mount-proc \
    env IVEK_BENCH_IN_NAMESPACE=1 BUILD_DIR="$build" "$0" "$@"
fi

trap 'exit 130' INT TERM
ip link set lo up
server_bin=$build/ivek-server/ivek-server
client_bin=$build/ivek-client/ivek-client
bytes=$((mib << 20))
# The paused stream carries less than the bulk: it only has to outlast the pause.
paused_bytes=$((64 << 20))

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

make_bulk_file
head -c "$paused_bytes" /dev/urandom >"$tmp/paused"
paused_sha=$(sha256_of_stdin <"$tmp/paused")
python3 "$root/bench/proxy_bench.py" bulk-origin "$tmp/www/bulk" >"$tmp/bulk-origin.out" &
pids+=("$!")
origin_port=$(wait_line "$tmp/bulk-origin.out" "listening ")
python3 "$root/bench/proxy_bench.py" bulk-origin "$tmp/paused" >"$tmp/paused-origin.out" &
pids+=("$!")
paused_port=$(wait_line "$tmp/paused-origin.out" "listening ")

results=$tmp/results
paused_results=$tmp/paused-results
: >"$results"
: >"$paused_results"
# bulk <server> <paused> <direction>: one transfer of the bulk file through the client on $port,
# named "<server>:<paused>".
bulk() {
  transfer "$1:$2" "$client_pid" "$server_pid" "$3" "127.0.0.1:$origin_port" --socks5-hostname "127.0.0.1:$port"
}

for server in "flow control" "no flow control"; do
  dir=$tmp/${server// /-}
  mkdir "$dir"
  args=()
  [[ $server == "no flow control" ]] && args=(--misbehave no-flow-control)
  start_ivek_server "$server_bin" "$dir" "" "${args[@]}"
  # One pooled connection, so every stream shares it.
  start_ivek_client "$client_bin" "$dir" client $'pool_min_size = 1\npool_max_size = 1'
  port=$client_port

  bulk "$server" "nothing" down
  bulk "$server" "nothing" up

  python3 "$root/bench/proxy_bench.py" paused-download "$port" "$paused_port" "$pause" "$paused_sha" \
    >"$dir/paused-download.out" &
  paused=$!
  sleep 2  # its window (or the whole connection's budget) fills
  bulk "$server" "a download" down
  bulk "$server" "a download" up
  wait "$paused" || true
  printf '%s\ta download\t%s\n' "$server" "$(cat "$dir/paused-download.out")" >>"$paused_results"

  curl -sS --max-time 900 -H 'Expect:' -T "$tmp/paused" --socks5-hostname "127.0.0.1:$port" \
    "http://127.0.0.1:$origin_port/pause/$pause" >"$dir/paused-upload.out" 2>&1 &
  paused=$!
  sleep 2
  bulk "$server" "an upload" down
  bulk "$server" "an upload" up
  wait "$paused" || true
  [[ $(cat "$dir/paused-upload.out") == "$paused_bytes $paused_sha" ]] && check="ok $paused_bytes" || check=MISMATCH
  printf '%s\tan upload\t%s\n' "$server" "$check" >>"$paused_results"
done

python3 - "$root/bench/lib" "$results" "$paused_results" "$bytes" "$pause" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from report import read_transfers
results, paused_results, size, pause = sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
rows = read_transfers(results, size)
for r in rows:
    r["server"], _, r["paused"] = r["name"].partition(":")
alone = {(r["server"], r["dir"]): r["mbps"] for r in rows if r["paused"] == "nothing"}
print(f"bulk transfers of {size >> 20} MiB on a pool of one connection; the paused stream pauses {pause} s")
print(f"{'server':<17}{'paused':<13}{'dir':<15}{'MB/s':>8}{'vs alone':>10}  check")
for r in rows:
    ratio = r["mbps"] / alone[(r["server"], r["dir"])]
    print(f"{r['server']:<17}{r['paused']:<13}{r['dir']:<15}{r['mbps']:>8.0f}{ratio:>10.2f}  {r['check']}")
for line in open(paused_results):
    server, paused, check = line.rstrip("\n").split("\t")
    print(f"{server:<17}{paused:<13}{'paused stream':<15}{'':>8}{'':>10}  {check}")
PY
