#!/usr/bin/env bash
# Bulk TCP through the packet engine (upload: a kernel client sends into the engine; download: the
# engine sends to a kernel client) beside the same kernel TCP transfer through a plain user-space
# tun-to-tun forwarder, in the same run, at each MTU; and what 1,000 idle connections through the
# engine add to its resident memory. Prints MB/s, CPU seconds per GiB of the engine's (or the
# forwarder's) threads, and packets per second through the device(s).
#
#   bench/tun_engine_throughput.sh <path to tun_engine_bench> [MiB per transfer] [MTU...]
#
# Build it in the release preset (cmake --build --preset release --target tun_engine_bench). Needs
# root: the program makes its own network namespaces (no route out of them) and removes them.
set -euo pipefail

if [[ $# -lt 1 || ! -x "$1" ]]; then
  echo "usage: $0 <tun_engine_bench binary> [MiB per transfer] [MTU...]" >&2
  exit 2
fi
bench=$1
shift
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bench" "${1:-1024}" "${@:2}"
