#!/usr/bin/env python3
"""Prints the comparison that bench/compare_builds.sh made, as Markdown.

Usage: compare.py OUT   (the folder that compare_builds.sh wrote)

Each process of a build counts as in the fast or the slow placement of the
two processors when the probes before and after it agree: a cache line's
round trip below or above 200 ns. For each cell and placement: the medians
of events/s and CPU per event over the repetitions of each build, and the
ratio B/A of the events/s medians (above 1, B is ahead)."""
import json
import os
import statistics
import sys

from summarize import CELL

FAST_NS = 200


def placement(before, after):
    if before <= 0 or after <= 0:
        return None
    if before < FAST_NS and after < FAST_NS:
        return "fast"
    if before >= FAST_NS and after >= FAST_NS:
        return "slow"
    return None  # The host moved the processors during the process.


def main(out):
    runs = {}
    mixed = 0
    for line in open(os.path.join(out, "turns")):
        which, turn, before, after = line.split()
        where = placement(int(before), int(after))
        if not where:
            mixed += 1
            continue
        path = os.path.join(out, f"{which}-{turn}.json")
        if not os.path.exists(path):
            continue
        for b in json.load(open(path))["benchmarks"]:
            m = CELL.match(b.get("run_name", ""))
            if b.get("run_type") != "iteration" or not m:
                continue
            bus, subs, size, window, pace, posters = m.groups()
            cell = f"{bus} P{posters} C{subs} {size} B " + (
                "paced" if pace != "0" else ("window " + window if window != "0" else "unthrottled"))
            runs.setdefault((cell, where), {}).setdefault(which, []).append(b)
    print("| cell | placement | A: n, events/s, CPU/event | B: n, events/s, CPU/event | B/A events/s |")
    print("|---|---|---|---|---|")
    med = statistics.median
    for (cell, where) in sorted(runs):
        a, b = runs[(cell, where)].get("A"), runs[(cell, where)].get("B")
        if not a or not b:
            continue
        ea, eb = med(r["events/s"] for r in a), med(r["events/s"] for r in b)
        ca, cb = med(r["cpu_ns"] for r in a), med(r["cpu_ns"] for r in b)
        print(f"| {cell} | {where} | {len(a)}, {ea / 1e6:.2f}M, {ca:.0f} ns "
              f"| {len(b)}, {eb / 1e6:.2f}M, {cb:.0f} ns | {eb / ea:.2f} |")
    if mixed:
        print(f"\n{mixed} processes left out: the placement changed while they ran.")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
