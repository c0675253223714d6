#!/usr/bin/env python3
"""Prints bus_bench JSON output (--benchmark_out=FILE) as Markdown tables.

For every cell: the median over the repetitions and, in brackets, the
smallest and largest value, for the core, the plain bus and ZeroMQ; then the
floors. Usage: summarize.py FILE"""
import json
import re
import sys

CELL = re.compile(r"^(\w+)/subs:(\d+)/payload:(\d+)/window:(\d+)/pace_us:(\d+)/.*threads:(\d+)$")
BUSES = [("CoreBus", "core"), ("BaselineBus", "plain"), ("ZmqBus", "ZeroMQ"),
         ("MpscBus", "lock-free MPSC")]
MODES = [((256, 0), "window 256"), ((0, 0), "unthrottled"), ((256, 100), "paced, one post per 100 µs per poster")]


def rate(v):
    if v >= 1e6:
        return f"{v / 1e6:.2f}M"
    if v >= 1e3:
        return f"{v / 1e3:.0f}k"
    return f"{v:.0f}"


def mbs(v):
    return f"{v:,.0f}" if v >= 10 else f"{v:.1f}"


def ns(v):
    if v >= 1e6:
        return f"{v / 1e6:.1f} ms"
    if v >= 1e4:
        return f"{v / 1e3:.0f} µs"
    if v >= 1e3:
        return f"{v / 1e3:.1f} µs"
    return f"{v:.0f} ns"


def load(path):
    """{run_name: {aggregate: run}} for repeated runs; a run made once stands for its median."""
    runs = json.load(open(path))["benchmarks"]
    found = {}
    for run in runs:
        if run.get("run_type") == "aggregate":
            found.setdefault(run["run_name"], {})[run["aggregate_name"]] = run
    for run in runs:
        if run.get("run_type") != "aggregate" and run["run_name"] not in found:
            found[run["run_name"]] = {"median": run, "min": run, "max": run}
    return found


def shown(aggs, key, fmt, ranged=True):
    if not aggs or key not in aggs.get("median", {}):
        return "-"
    text = fmt(aggs["median"][key])
    if ranged and "min" in aggs and "max" in aggs:
        text += f" ({fmt(aggs['min'][key])}–{fmt(aggs['max'][key])})"
    return text


def cells(found):
    table = {}
    for name, aggs in found.items():
        match = CELL.match(name)
        if match:
            bus, subs, payload, window, pace, threads = match.groups()
            key = (int(window), int(pace), int(threads), int(subs), int(payload))
            table.setdefault(key, {})[bus] = aggs
    return table


def mode_tables(table, buses):
    for (window, pace), title in MODES:
        keys = sorted(k for k in table if k[:2] == (window, pace)
                      and any(n in table[k] for n, _ in buses))
        if not keys:
            continue
        print(f"#### {title}: throughput and CPU")
        print()
        head = ["P", "C", "payload"]
        head += [f"events/s {b}" for _, b in buses] + [f"MB/s {b}" for _, b in buses]
        head += [f"CPU/event {b}" for _, b in buses] + [f"cores {b}" for _, b in buses]
        print("| " + " | ".join(head) + " |")
        print("|" + "---|" * len(head))
        for k in keys:
            row = [str(k[2]), str(k[3]), str(k[4])]
            row += [shown(table[k].get(n), "events/s", rate) for n, _ in buses]
            row += [shown(table[k].get(n), "MB/s", mbs, False) if k[4] else "-" for n, _ in buses]
            row += [shown(table[k].get(n), "cpu_ns", ns) for n, _ in buses]
            row += [shown(table[k].get(n), "cores", lambda v: f"{v:.2f}", False) for n, _ in buses]
            print("| " + " | ".join(row) + " |")
        print()
        print(f"#### {title}: post call and post-to-Write latency")
        print()
        head = ["P", "C", "payload"]
        head += [f"post mean {b}" for _, b in buses] + [f"post p50 {b}" for _, b in buses]
        head += [f"post p99 {b}" for _, b in buses] + [f"p50 {b}" for _, b in buses]
        head += [f"p99 {b}" for _, b in buses]
        print("| " + " | ".join(head) + " |")
        print("|" + "---|" * len(head))
        for k in keys:
            row = [str(k[2]), str(k[3]), str(k[4])]
            row += [shown(table[k].get(n), "post_ns", ns, False) for n, _ in buses]
            row += [shown(table[k].get(n), "post_p50_ns", ns, False) for n, _ in buses]
            row += [shown(table[k].get(n), "post_p99_ns", ns, False) for n, _ in buses]
            row += [shown(table[k].get(n), "p50_ns", ns) for n, _ in buses]
            row += [shown(table[k].get(n), "p99_ns", ns, False) for n, _ in buses]
            print("| " + " | ".join(row) + " |")
        print()


def headline(table, found, buses):
    print("#### Headline")
    print()
    print("| | " + " | ".join(b for _, b in buses) + " |")
    print("|---|" + "---|" * len(buses))
    key = (256, 0, 4, 4, 1316)
    if key in table:
        print("| P4 C4 1316 B, window 256: events/s | "
              + " | ".join(shown(table[key].get(n), "events/s", rate) for n, _ in buses) + " |")
        print("| P4 C4 1316 B, window 256: CPU/event | "
              + " | ".join(shown(table[key].get(n), "cpu_ns", ns) for n, _ in buses) + " |")
    key = (256, 100, 1, 4, 1316)
    if key in table:
        print("| P1 C4 1316 B, paced: post-to-Write p50 | "
              + " | ".join(shown(table[key].get(n), "p50_ns", ns) for n, _ in buses) + " |")
    wake = [aggs for name, aggs in found.items() if name.startswith("FutexWake")]
    if wake:
        print(f"| floor: futex wake of a thread asleep for 100 µs, p50 | {shown(wake[0], 'p50_ns', ns)} | | |")
    print()


def floors(table, found):
    inline = sorted((k, v["InlineFloor"]) for k, v in table.items() if "InlineFloor" in v)
    if inline:
        print("#### Floor: the same work on the posting thread (no hand-off), P1")
        print()
        print("| mode | C | payload | events/s | CPU/event | post-to-Write p50 |")
        print("|---|---|---|---|---|---|")
        for k, aggs in inline:
            mode = "paced" if k[1] else "as fast as it goes"
            print(f"| {mode} | {k[3]} | {k[4]} | {shown(aggs, 'events/s', rate)} | "
                  f"{shown(aggs, 'cpu_ns', ns)} | {shown(aggs, 'p50_ns', ns)} |")
        print()
    others = sorted(n for n in found if not CELL.match(n))
    if others:
        print("#### Floors: copy and wake-up")
        print()
        print("| reference | time per operation | CPU per wake | wake latency p50 | p99 |")
        print("|---|---|---|---|---|")
        for name in others:
            aggs = found[name]
            label = name.split("/min_time")[0].split("/real_time")[0]
            time = shown(aggs, "real_time", ns)  # per iteration: one copy
            if name.startswith("FutexWake"):
                label = "FutexWake (one wake per 100 µs)"
                print(f"| {label} | - | {shown(aggs, 'cpu_ns', ns)} | "
                      f"{shown(aggs, 'p50_ns', ns)} | {shown(aggs, 'p99_ns', ns, False)} |")
            elif name.startswith("LineRoundTrip"):
                label = "LineRoundTrip (a cache line there and back between two processors)"
                print(f"| {label} | {shown(aggs, 'round_trip_ns', ns)} | | | |")
            else:
                print(f"| {label} | {time} | | | |")
        print()


def main(path):
    found = load(path)
    table = cells(found)
    present = {bus for v in table.values() for bus in v}
    buses = [(n, b) for n, b in BUSES if n in present]
    headline(table, found, buses)
    mode_tables(table, buses)
    floors(table, found)


if __name__ == "__main__":
    main(sys.argv[1])
