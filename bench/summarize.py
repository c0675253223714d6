#!/usr/bin/env python3
"""Prints bus_bench JSON output (--benchmark_out=FILE) as Markdown tables:
each cell's median for the core and the plain bus, core / plain, and the
reference figures. Usage: summarize.py FILE"""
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
    repeated = {run["run_name"] for run in runs if run.get("run_type") == "aggregate"}
    spread = {}  # run name -> coefficient of variation of events/s over the repetitions
    for run in runs:
        if run.get("aggregate_name") == "cv" and "events/s" in run:
            spread[run["run_name"]] = run["events/s"]
    for run in runs:
        # The median of repeated runs; a run made once stands for itself.
        if run.get("run_type") == "aggregate":
            if run.get("aggregate_name") != "median":
                continue
        elif run["run_name"] in repeated:
            continue
        match = CELL.match(run["run_name"])
        if not match:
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
            shown = [fmt(c, unit), fmt(p, unit)]
            if name == "events/s":
                for i, run in enumerate((core, plain)):
                    if run["run_name"] in spread:
                        shown[i] += f" ±{spread[run['run_name']] * 100:.0f}%"
            row += shown + [f"{c / p:.2f}" if p else "-"]
        print("| " + " | ".join(row) + " |")
    if others:
        print()
        print("| reference | time |")
        print("|---|---|")
        for run in sorted(others, key=lambda r: r["run_name"]):
            name = run["run_name"].split("/min_time")[0]
            print(f"| {name} | {run['real_time']:,.1f} ns |")


if __name__ == "__main__":
    main(sys.argv[1])
