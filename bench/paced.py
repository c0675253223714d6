#!/usr/bin/env python3
"""Compares the paced cells of the core and the plain bus over many
repetitions: every repetition of every file given is one sample.

Usage: paced.py FILE [FILE ...]   (bus_bench JSON outputs of one tree)

A single run's p99 of a paced cell is decided by its few slowest posts and
spans a factor of 10 and more between repetitions, so one run decides
nothing. Run the paced cells alone (the unthrottled cells leave large heaps
behind, which slow every bus's allocator for a while), with more and longer
repetitions, in separate processes:

  for r in 1 2 3; do
    ZOVTAR_BENCH_REPETITIONS=20 ZOVTAR_BENCH_MIN_TIME=0.4 taskset -c 0,1 \\
      build-bench/bench/bus_bench --benchmark_filter='^(CoreBus|BaselineBus)/.*pace_us:100' \\
      --benchmark_out=paced-$r.json --benchmark_out_format=json
  done
  bench/paced.py paced-*.json

Per cell: the medians of p50 and p99 (post to the last subscriber's Write,
in µs) and of CPU per event, for each bus; the ratio of the p99 medians; and
the share of (core, plain) pairs of repetitions in which the core's p99 is
the lower one (ties count half): about 0.5 when the two do not differ."""
import json
import statistics
import sys

from summarize import CELL


def main(paths):
    cells = {}
    for path in paths:
        for b in json.load(open(path))["benchmarks"]:
            if b.get("run_type") != "iteration":
                continue
            m = CELL.match(b["run_name"])
            if not m or m.group(1) not in ("CoreBus", "BaselineBus") or m.group(5) != "100":
                continue
            key = (int(m.group(6)), int(m.group(2)), int(m.group(3)))
            cells.setdefault(key, {}).setdefault(m.group(1), []).append(b)
    print("| P | C | payload | n | p50 core | p50 plain | p99 core | p99 plain "
          "| p99 core/plain | core's p99 lower | CPU/event core | CPU/event plain |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    med = statistics.median
    for key in sorted(cells):
        core, plain = cells[key].get("CoreBus"), cells[key].get("BaselineBus")
        if not core or not plain:
            continue
        cp = [b["p99_ns"] for b in core]
        pp = [b["p99_ns"] for b in plain]
        lower = sum((a < b) + 0.5 * (a == b) for a in cp for b in pp) / (len(cp) * len(pp))
        us = lambda runs, counter: med(b[counter] for b in runs) / 1e3
        print(f"| {key[0]} | {key[1]} | {key[2]} | {min(len(cp), len(pp))} "
              f"| {us(core, 'p50_ns'):.1f} | {us(plain, 'p50_ns'):.1f} "
              f"| {med(cp) / 1e3:.1f} | {med(pp) / 1e3:.1f} | {med(cp) / med(pp):.2f} | {lower:.2f} "
              f"| {us(core, 'cpu_ns'):.1f} | {us(plain, 'cpu_ns'):.1f} |")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])
