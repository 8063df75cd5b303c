"""The tables of the end-to-end benchmarks, from the files their shell helpers write: the bulk
transfers of `transfer` (bench/lib/processes.sh) and the lines of `proxy_bench.py connections`.
A benchmark's closing Python puts this folder on sys.path and imports it.
"""

import statistics

GIB = 1 << 30


def read_transfers(path, size):
    """The rows `transfer` appended to `path` for transfers of `size` bytes: name, dir, mbps, and
    client and both CPU seconds per GiB and peak RSS in MB (None where no client end was
    measured), and the check. A name measured more than once in a direction is one row: the median
    of its speeds and of its CPU figures, its highest RSS, and "ok" only when every check was."""
    runs = {}
    for line in open(path):
        name, direction, secs, client, both, peak_kb, check = line.rstrip("\n").split("\t")
        per_gib = lambda v: None if v == "-" else float(v) * GIB / size
        runs.setdefault((name, direction), []).append(
            dict(name=name, dir=direction, mbps=size / float(secs) / 1e6, client=per_gib(client),
                 both=per_gib(both), rss=int(peak_kb) * 1024 / 1e6 if client != "-" else None, check=check))
    median = lambda values: None if values[0] is None else statistics.median(values)
    rows = []
    for same in runs.values():
        row = dict(same[0])
        for key in ("mbps", "client", "both"):
            row[key] = median([r[key] for r in same])
        row["rss"] = None if row["rss"] is None else max(r["rss"] for r in same)
        row["check"] = next((r["check"] for r in same if r["check"] != "ok"), "ok")
        rows.append(row)
    return rows


def fmt(v, width=8, digits=2):
    return f"{v:>{width}.{digits}f}" if v is not None else f"{'-':>{width}}"


def print_transfers(rows):
    print(f"{'dir':<6}{'through':<14}{'MB/s':>8}{'client':>8}{'both':>8}{'RSS MB':>8}  check   (CPU s/GiB)")
    for r in rows:
        print(f"{r['dir']:<6}{r['name']:<14}{r['mbps']:>8.0f}{fmt(r['client'])}{fmt(r['both'])}"
              f"{fmt(r['rss'], digits=1)}  {r['check']}")


def read_connections(path):
    """{(name, concurrency): {per_second, p50_ms, p99_ms, failed}} from lines "<name>\\t<concurrency>\\t
    <proxy_bench.py connections output>"."""
    conns = {}
    for line in open(path):
        name, parallel, out = line.rstrip("\n").split("\t")
        conns[(name, parallel)] = {k: float(v) for k, v in (f.split("=") for f in out.split())}
    return conns


def print_connections(conns):
    """The table of one-at-a-time and 50-at-a-time runs, one line per name."""
    print(f"{'through':<14}{'1 at a time/s':>14}{'p50 ms':>8}{'p99 ms':>8}{'50 at a time/s':>16}{'p50 ms':>8}"
          f"{'p99 ms':>8}{'failed':>8}")
    for name in dict.fromkeys(n for n, _ in conns):
        one, fifty = conns[(name, "1")], conns[(name, "50")]
        print(f"{name:<14}{one['per_second']:>14.0f}{one['p50_ms']:>8.2f}{one['p99_ms']:>8.2f}"
              f"{fifty['per_second']:>16.0f}{fifty['p50_ms']:>8.2f}{fifty['p99_ms']:>8.2f}"
              f"{int(one['failed'] + fifty['failed']):>8}")
