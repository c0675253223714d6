#!/usr/bin/env python3
"""Prints bus_bench JSON output (--benchmark_out=FILE) as Markdown tables:
each cell's median for the core and the plain bus, and core / plain."""
import json
import re
import sys

CELL = re.compile(r"^(CoreBus|BaselineBus)/subs:(\d+)/payload:(\d+)/window:(\d+)/.*threads:(\d+)$")


def fmt(value, unit):
    if unit == "rate":
        return f"{value / 1e3:,.0f}k"
    if value >= 1e6:
        return f"{value / 1e6:,.2f} ms"
    if value >= 1e4:
        return f"{value / 1e3:,.1f} µs"
    return f"{value:,.0f} ns"


def main(path):
    runs = json.load(open(path))["benchmarks"]
    cells = {}
    others = []
    for run in runs:
        if run.get("run_type") == "aggregate" and run.get("aggregate_name") != "median":
            continue
        match = CELL.match(run["run_name"])
        if not match:
            if run.get("run_type") == "iteration":
                others.append(run)
            continue
        bus, subs, payload, window, threads = match.groups()
        cells.setdefault((int(window), int(subs), int(payload), int(threads)), {})[bus] = run

    columns = [("events/s", "rate", "events/s"), ("post_ns", "ns", "post"),
               ("p50_ns", "ns", "p50"), ("p99_ns", "ns", "p99")]
    print("| window | subs | payload | posters | "
          + " | ".join(f"{title} core | {title} plain | ratio" for _, _, title in columns) + " |")
    print("|" + "---|" * (4 + 3 * len(columns)))
    for key in sorted(cells, key=lambda k: (-k[0], k[1], k[2], k[3])):
        core, plain = cells[key].get("CoreBus"), cells[key].get("BaselineBus")
        if not core or not plain:
            continue
        row = [str(k) for k in key]
        for name, unit, _ in columns:
            c, p = core.get(name, 0), plain.get(name, 0)
            row += [fmt(c, unit), fmt(p, unit), f"{c / p:.2f}" if p else "-"]
        print("| " + " | ".join(row) + " |")
    if others:
        print()
        print("| reference | time |")
        print("|---|---|")
        for run in others:
            print(f"| {run['run_name']} | {run['real_time']:,.1f} ns |")


if __name__ == "__main__":
    main(sys.argv[1])
