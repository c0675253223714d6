#!/usr/bin/env python3
"""Prints the core's ratios against the other buses, cell by cell, as one
Markdown table, from bus_bench JSON outputs of the same tree.

Usage: ratios.py LABEL=FILE [LABEL=FILE ...]
       ratios.py LABEL=BEFORE,AFTER [...]   each ratio as before → after
e.g.   ratios.py whole=run.json "2 cores"=run-2cores.json

Medians over the repetitions of one run. events/s: above 1 the core is
ahead; CPU/event and p99: below 1 the core is ahead. The paced cells'
events/s is the pace itself; their p99 (post to the last Write) is the one
that compares the buses there. core/floor is the core's events/s against
the same work on one posting thread with no hand-off (InlineFloor, C and
payload alike, as fast as it goes)."""
import json
import statistics
import sys

from summarize import CELL

PEERS = [("BaselineBus", "plain"), ("ZmqBus", "ZeroMQ"), ("MpscBus", "MPSC")]
MODES = [((256, 0), "window 256"), ((0, 0), "unthrottled"), ((256, 100), "paced")]


def load(path):
    """{(bus, C, S, window, pace, P): {counter: median}}"""
    runs = {}
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        m = CELL.match(b["run_name"])
        if not m:
            continue
        key = (m.group(1),) + tuple(int(g) for g in m.groups()[1:])
        runs.setdefault(key, []).append(b)
    return {k: {c: statistics.median(r.get(c, 0) for r in v)
                for c in ("events/s", "cpu_ns", "p99_ns")} for k, v in runs.items()}


def ratio(a, b):
    return f"{a / b:.2f}" if a and b else ""


def row_of(cells, posters, subs, size, window, pace):
    """The ratios of one cell of one run, or None when the core has none."""
    core = cells.get(("CoreBus", subs, size, window, pace, posters))
    if not core:
        return None
    peers = [cells.get((bus, subs, size, window, pace, posters), {}) for bus, _ in PEERS]
    floor = {} if pace else cells.get(("InlineFloor", subs, size, 0, 0, 1), {})
    row = [ratio(core["events/s"], p.get("events/s")) for p in peers]
    row.append(ratio(core["events/s"], floor.get("events/s")))
    row += [ratio(core["cpu_ns"], p.get("cpu_ns")) for p in peers]
    row += [ratio(core["p99_ns"], peers[0].get("p99_ns")) if pace else ""]
    return row


def main(args):
    head = ["machine", "mode", "P", "C", "payload"]
    head += [f"events/s core/{n}" for _, n in PEERS]
    head += ["core/floor"]
    head += [f"CPU/event core/{n}" for _, n in PEERS]
    head += ["p99 core/plain"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for arg in args:
        label, paths = arg.split("=", 1)
        runs = [load(path) for path in paths.split(",")]
        for (window, pace), mode in MODES:
            for posters in (1, 4):
                for subs in (1, 4):
                    for size in (0, 1316, 65536):
                        rows = [row_of(c, posters, subs, size, window, pace) for c in runs]
                        if not rows[-1]:
                            continue
                        rows = [r or [""] * len(rows[-1]) for r in rows]
                        row = [label, mode, str(posters), str(subs), str(size)]
                        row += [" → ".join(v) if any(v) else "" for v in zip(*rows)]
                        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])
