#!/usr/bin/env python3
"""The core against each other bus over many short processes: each process
is one sample, its ratio taken within it.

Usage: rounds.py FILE [FILE ...]   (bus_bench JSON outputs of one tree)

On this virtual machine's 2 cores a whole run of bus_bench spans minutes,
and the host moves its two processors between a fast and a slow placement
(a cache line's round trip of about 100 or 500 ns) from one second to the
next: in one long run, the bus whose repetitions fell in the fast placement
wins its cell, whatever the buses do. A process of a few seconds mostly runs
in one placement, all its buses alike, so the ratio within it compares the
buses, and many processes give its spread. Run the cells of one payload
size with every bus in each process, and the sizes in turn:

  for r in $(seq 8); do for s in 0 1316 65536; do
    ZOVTAR_BENCH_REPETITIONS=2 taskset -c 0,1 build-bench/bench/bus_bench \\
      --benchmark_filter="^(CoreBus|BaselineBus|ZmqBus|MpscBus)/.*/payload:$s/.*pace_us:0/" \\
      --benchmark_out=rounds-$r-$s.json --benchmark_out_format=json
  done; done
  bench/rounds.py rounds-*.json

Per cell (window 256 and unthrottled) and other bus: the median over the
processes of the core's events/s against it and of its CPU per event
against it, and in how many processes the core was at least level (events/s
at least the other's, CPU per event at most the other's)."""
import statistics
import sys

import ratios

PEERS = [("BaselineBus", "plain"), ("ZmqBus", "ZeroMQ"), ("MpscBus", "MPSC")]
MODES = [(256, "window 256"), (0, "unthrottled")]


def load(path):
    """{(bus, P, C, S, window): (events/s, cpu_ns)}, medians within the file."""
    return {(bus, p, c, s, w): (v["events/s"], v["cpu_ns"])
            for (bus, c, s, w, pace, p), v in ratios.load(path).items() if pace == 0}


def main(paths):
    if not paths:
        print(__doc__, file=sys.stderr)
        return 2
    samples = {}  # (P, C, S, window, peer) -> [(events ratio, cpu ratio)]
    for path in paths:
        cells = load(path)
        for (bus, p, c, s, w), (events, cpu) in cells.items():
            if bus != "CoreBus":
                continue
            for peer, name in PEERS:
                other = cells.get((peer, p, c, s, w))
                if other and other[0] and other[1] and cpu:
                    samples.setdefault((p, c, s, w, name), []).append(
                        (events / other[0], cpu / other[1]))
    head = ["mode", "P", "C", "payload"]
    for _, name in PEERS:
        head += [f"events/s core/{name}", f"CPU/event core/{name}"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for window, mode in MODES:
        for p in (1, 4):
            for c in (1, 4):
                for s in (0, 1316, 65536):
                    row = [mode, str(p), str(c), str(s)]
                    for _, name in PEERS:
                        got = samples.get((p, c, s, window, name))
                        if not got:
                            row += ["", ""]
                            continue
                        n = len(got)
                        events = statistics.median(e for e, _ in got)
                        cpu = statistics.median(u for _, u in got)
                        level_e = sum(e >= 1 for e, _ in got)
                        level_c = sum(u <= 1 for _, u in got)
                        row += [f"{events:.2f} ({level_e}/{n})", f"{cpu:.2f} ({level_c}/{n})"]
                    print("| " + " | ".join(row) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
