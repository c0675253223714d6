#!/usr/bin/env python3
"""Instructions per event on the posting and the delivery paths, by callgrind.

Runs single cells of bus_bench under valgrind's callgrind, one thread's
instructions apart from another's, and counts for each bus:

- post: the instructions inside the bus's post call (the core's
  FlatPluginEvent, the other buses' Post), divided by the number of those
  calls, that is, by the events;
- delivery: the instructions of the delivering thread, from its entry
  function down, less those of its poll while it waits for work (the core's
  IdleSpin, the MPSC queue's spinning semaphore), divided by the events. It
  includes the subscribers' own Write calls, the same code for every bus;
- spin: the instructions left out of delivery, per event, shown apart.

Valgrind runs one thread at a time, so a poll never finds work that another
thread is about to give; what a poll costs on real processors is in the
timed runs. Instructions in the kernel (the futex and poll system calls) are
not counted. Neither is time: a cache miss costs one instruction here as a
hit does. The figure has none of the machine's noise, so it shows a small
change in the work per event that a timed run cannot.

A build's figures are a few percent apart from run to run (the hand-offs
fall differently between the threads); --runs N takes the median of N.

Usage:
  bench/instructions.py [--cells LIST] [--buses LIST] [--runs N] [--jobs N]
                        [--keep DIR] [NAME=]BUILD [[NAME=]BUILD ...]
  --cells  P:C:S[:W],... posters, subscribers, payload bytes and window
           (default 1:4:0,4:4:1316,1:1:65536, window 256)
  --buses  core,plain,mpsc,zmq (default all four)
  Two or more builds give their columns side by side, cell by cell, under
  their NAME (else their folder's name).
e.g. bench/instructions.py before=build-before after=build-bench
"""

import argparse
import collections
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

# Per bus: the benchmark's name, its post function, its delivering thread's
# entry function, and the source files of the poll its thread spins in
# before it sleeps (inlined code: callgrind names the header it came from).
BUSES = {
    "core": ("CoreBus", "FlatPluginEvent", "DVRCore::DeliveryLoop(pt::thread&)",
             ("base/IdleSpin.h",)),
    "plain": ("BaselineBus", "BaselineBus::Post(PluginEvent const&)", "BaselineBus::Run()", ()),
    "mpsc": ("MpscBus", "MpscBus::Post(unsigned int, PluginEvent const&)", "MpscBus::Run()",
             ("concurrentqueue/lightweightsemaphore.h",)),
    "zmq": ("ZmqBus", "ZmqBus::Post(unsigned int, PluginEvent const&)", "ZmqBus::Run(", ()),
}
# The bench subscriber's entry that every bus calls once per subscriber.
SUBSCRIBER_WRITE = "Write"
DEFAULT_CELLS = "1:4:0,4:4:1316,1:1:65536"

NAMED = re.compile(r"^\((\d+)\)(?: (.*))?$")


def ensure_valgrind():
    if shutil.which("valgrind"):
        return
    if os.geteuid() == 0 and shutil.which("apt-get"):
        subprocess.run(["apt-get", "install", "-y", "-qq", "valgrind"], check=True,
                       stdout=subprocess.DEVNULL)
    if not shutil.which("valgrind"):
        sys.exit("instructions.py: valgrind is missing (Debian: apt-get install valgrind)")


class Thread:
    """One thread's callgrind file: call edges with their inclusive cost."""

    def __init__(self, path):
        self.total = 0
        # callee name -> [calls, inclusive instructions]
        self.calls = collections.defaultdict(lambda: [0, 0])
        # source file -> instructions in that file's code, self and calls made from it
        self.by_file = collections.Counter()
        fn_names, file_names = {}, {}

        def name(table, text):
            match = NAMED.match(text)
            if not match:
                return text
            if match.group(2) is not None:
                table[match.group(1)] = match.group(2)
            return table.get(match.group(1), "")

        file_of_fn = ""  # fl: the function's file
        context = ""  # fi/fe: the file of the code the next cost lines are for
        callee = None
        pending_calls = None
        with open(path) as lines:
            for line in lines:
                line = line.rstrip("\n")
                if not line or line[0] == "#":
                    continue
                if pending_calls is not None:
                    cost = int(line.split()[-1])
                    entry = self.calls[callee]
                    entry[0] += pending_calls
                    entry[1] += cost
                    self.by_file[context] += cost
                    pending_calls = None
                    continue
                key, _, value = line.partition("=")
                if key in ("fl",):
                    file_of_fn = context = name(file_names, value)
                elif key in ("fi", "fe"):
                    context = name(file_names, value)
                elif key in ("cfi", "cfl"):
                    name(file_names, value)
                elif key == "fn":
                    name(fn_names, value)
                    context = file_of_fn
                elif key == "cfn":
                    callee = name(fn_names, value)
                elif key == "calls":
                    pending_calls = int(value.split()[0])
                elif key in ("ob", "cob", "jump", "jcnd"):
                    continue
                elif key == "summary" or key == "totals":
                    self.total = int(value.split()[-1].replace(",", "") or 0)
                elif line[0].isdigit() or line[0] in "+-*":
                    self.by_file[context] += int(line.split()[-1])

    def inclusive(self, function):
        calls = instructions = 0
        for callee, (n, cost) in self.calls.items():
            if callee == function or (function.endswith("(") and callee.startswith(function)):
                calls += n
                instructions += cost
        return calls, instructions

    def in_files(self, suffixes):
        return sum(cost for path, cost in self.by_file.items()
                   if any(path.endswith(s) for s in suffixes))


def measure(build, bus, cell, keep):
    """One run of one cell of one bus: post, delivery and spin per event."""
    posters, subscribers, payload, window = cell
    bench_name, post_fn, delivery_fn, spin_files = BUSES[bus]
    cell_filter = (f"^{bench_name}/subs:{subscribers}/payload:{payload}/window:{window}/"
                   f"pace_us:0/.*threads:{posters}$")
    folder = tempfile.mkdtemp(prefix=f"cg-{bus}-", dir=keep)
    env = dict(os.environ, ZOVTAR_BENCH_REPETITIONS="1", ZOVTAR_BENCH_MIN_TIME="0.3")
    run = subprocess.run(
        ["valgrind", "--tool=callgrind", "--separate-threads=yes",
         f"--callgrind-out-file={folder}/cg.out",
         os.path.join(build, "bench", "bus_bench"), f"--benchmark_filter={cell_filter}"],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if run.returncode != 0 or "ERROR OCCURRED" in run.stdout:
        sys.exit(f"instructions.py: {bus} {cell} failed in {build}:\n{run.stdout}\n{run.stderr}")
    threads = [Thread(os.path.join(folder, f)) for f in sorted(os.listdir(folder))]
    events = post = delivery = spin = writes = 0
    deliverers = 0
    for thread in threads:
        calls, cost = thread.inclusive(post_fn)
        events += calls
        post += cost
        delivered = thread.inclusive(SUBSCRIBER_WRITE)[0]
        writes += delivered
        entered, cost = thread.inclusive(delivery_fn)
        # Each bus has one delivering thread per subscriber count; the
        # other one sleeps through the cell.
        if entered and delivered:
            deliverers += 1
            # Without debug information the poll's inlined code has no file.
            if not any(path.endswith((".cpp", ".h")) for path in thread.by_file):
                sys.exit(f"instructions.py: {build} has no debug information; build it with "
                         "-DCMAKE_CXX_FLAGS=-g -DCMAKE_C_FLAGS=-g")
            spun = thread.in_files(spin_files)
            delivery += cost - spun
            spin += spun
    if not keep:
        shutil.rmtree(folder)
    # Every event reaches every subscriber of its category, once.
    if events == 0 or deliverers != 1 or writes != events * subscribers:
        sys.exit(f"instructions.py: {bus} {cell} in {build}: {events} posts, {writes} Write "
                 f"calls, {deliverers} delivering threads; the cell did not run as expected")
    return post / events, delivery / events, spin / events, events


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("builds", nargs="+")
    parser.add_argument("--cells", default=DEFAULT_CELLS)
    parser.add_argument("--buses", default="core,plain,mpsc,zmq")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--keep", help="keep the callgrind files in this folder")
    args = parser.parse_args()
    ensure_valgrind()
    cells = []
    for text in args.cells.split(","):
        fields = [int(f) for f in text.split(":")]
        cells.append(tuple(fields + [256] * (4 - len(fields))))
    buses = args.buses.split(",")
    for bus in buses:
        if bus not in BUSES:
            sys.exit(f"instructions.py: unknown bus {bus}; known: {', '.join(BUSES)}")
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    names = []
    for index, build in enumerate(args.builds):
        name, _, path = build.rpartition("=")
        names.append(name or os.path.basename(os.path.normpath(path)))
        args.builds[index] = path
    jobs = [(build, bus, cell, run) for cell in cells for bus in buses for build in args.builds
            for run in range(args.runs)]
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        results = list(pool.map(lambda j: measure(j[0], j[1], j[2], args.keep), jobs))
    figures = collections.defaultdict(list)
    for (build, bus, cell, _), result in zip(jobs, results):
        figures[(build, bus, cell)].append(result)

    def show(values, index):
        picked = [v[index] for v in values]
        middle = statistics.median(picked)
        if len(picked) == 1:
            return f"{middle:,.0f}"
        return f"{middle:,.0f} ({min(picked):,.0f}–{max(picked):,.0f})"

    header = ["P", "C", "payload", "window", "bus"]
    for what in ("post", "delivery", "spin"):
        header += [f"{what} {n}" if len(names) > 1 else what for n in names]
    header.append("events")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for cell in cells:
        for bus in buses:
            row = [str(cell[0]), str(cell[1]), str(cell[2]), str(cell[3]) if cell[3] else "-",
                   bus]
            for index in range(3):
                row += [show(figures[(b, bus, cell)], index) for b in args.builds]
            row.append(",".join(f"{int(statistics.median(v[3] for v in figures[(b, bus, cell)])):,}"
                                for b in args.builds))
            print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
