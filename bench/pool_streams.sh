#!/usr/bin/env bash
# New streams on a warm upstream pool through ivek-server, beside plain TCP connections to the same
# loopback echo target, measured in the same run.
#
#   bench/pool_streams.sh        (STREAMS=<n> changes the 2000 round trips per row,
#                                 CONCURRENCY=<n> the 50 at once, RUNS=<n> the 3 runs,
#                                 BUILD_DIR=<dir> the release build folder)
#
# A round trip: plain TCP connect, 64 bytes to the echo target and back, close; or a pool stream
# opened with a Connect to the echo target through ivek-server ("reality" mode, one process on this
# machine), 64 bytes there and back, dropped. One at a time, plain and pool round trips take turns
# in 20 blocks, so both medians come from the same moments of the machine. Each run prints the load
# average beside its rows: other work on the machine moves these figures. Columns: streams per
# second (for the one-at-a-time rows, over the time of that kind's blocks), and the median and
# 99th percentile of one round trip in milliseconds; "added" is the pool's median minus the plain
# one, and "ratio" the pool's rate over the plain rate.
#
# The client's pool: 4 warm connections of at most 16 streams each, so that the 50 concurrent
# streams fit on warm connections (with the defaults, 4 x 8, the streams beyond 32 wait for room in
# 20 ms steps, as the pool's full-pool wait says).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
streams=${STREAMS:-2000}
concurrency=${CONCURRENCY:-50}
runs=${RUNS:-3}
build=${BUILD_DIR:-$root/build/pool-bench}

cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target ivek-server ivek-pool-bench >/dev/null
server_bin=$build/ivek-server/ivek-server
bench_bin=$build/ivek-client/ivek-pool-bench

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

"$bench_bin" echo >"$tmp/echo.out" &
pids+=($!)
echo_port=$(wait_line "$tmp/echo.out" "echo ")

start_ivek_server "$server_bin" "$tmp"

cat >"$tmp/client.toml" <<EOF
pool_min_size = 4
pool_max_size = 4
pool_max_streams_per_conn = 16
$(bench_upstream)
EOF

for run in $(seq "$runs"); do
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  "$bench_bin" run "$tmp/client.toml" "$echo_port" "$streams" "$concurrency" 2>"$tmp/bench.err" |
    sed "s|^|run=$run load=${load// /,} |" >>"$tmp/results" || { cat "$tmp/bench.err" >&2; exit 1; }
done

python3 - "$tmp/results" "$concurrency" <<'PY'
import sys
rows = {}
for line in open(sys.argv[1]):
    words = line.split()
    kv = dict(w.split("=", 1) for w in words if "=" in w)
    if "streams" not in kv:
        continue
    what, how = [w for w in words if "=" not in w][:2]
    streams, secs = int(kv["streams"]), float(kv["seconds"])
    rows.setdefault((kv["run"], kv["load"]), {})[(what, how)] = (streams / secs, float(kv["p50_ms"]), float(kv["p99_ms"]))

print(f"{'run':<4}{'load (1, 5, 15 min)':<21}{'rows':<24}{'per s':>9}{'p50 ms':>9}{'p99 ms':>9}")
for (run, load), r in rows.items():
    for how, label in (("sequential", "sequential"), ("concurrent", f"{sys.argv[2]} concurrent")):
        for what in ("plain", "pool"):
            rate, p50, p99 = r[(what, how)]
            print(f"{run:<4}{load.replace(',', ' '):<21}{what + ' ' + label:<24}{rate:>9.0f}{p50:>9.3f}{p99:>9.3f}")
        plain, pool = r[("plain", how)], r[("pool", how)]
        print(f"{'':<25}{'pool vs plain':<24}{'ratio ' + format(pool[0] / plain[0], '.2f'):>9}"
              f"{'added ' + format(pool[1] - plain[1], '.3f'):>18}")
PY
