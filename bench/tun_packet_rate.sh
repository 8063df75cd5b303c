#!/usr/bin/env bash
# Packet rate of the TUN adapter (its receive and send threads and queues) beside a plain
# read/write loop on the same device, in the same run: a UDP echo of 64-byte packets between a
# kernel socket and the device, 64 in flight.
#
#   bench/tun_packet_rate.sh <path to tun_rate_bench> [seconds per round] [rounds]
#
# Build it in the release preset (cmake --build --preset release --target tun_rate_bench). Needs
# root: it makes a network namespace of its own with a persistent TUN device at 10.99.0.1/24
# (nothing else inside, no route out) and removes it at the end.
set -euo pipefail

if [[ $# -lt 1 || ! -x "$1" ]]; then
  echo "usage: $0 <tun_rate_bench binary> [seconds per round] [rounds]" >&2
  exit 2
fi
bench=$1
ns="ivek-tun-bench-$$"
ip netns add "$ns"
trap 'ip netns del "$ns"' EXIT
ip -n "$ns" link set lo up
ip -n "$ns" tuntap add dev ivekbench mode tun
ip -n "$ns" addr add 10.99.0.1/24 dev ivekbench
ip -n "$ns" link set ivekbench up
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
ip netns exec "$ns" "$bench" ivekbench "${2:-3}" "${3:-5}"
