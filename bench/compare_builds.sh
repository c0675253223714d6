#!/bin/sh
# Compares two builds of the tree cell by cell on two processors, as the
# appliance has, by short bus_bench processes taking turns: one build, then
# the other, ROUNDS times. Before and after each process a probe measures the
# round trip of a cache line between the two processors (the LineRoundTrip
# floor): on a virtual machine it changes with where the host places them,
# and with it every figure of the bus (FINDINGS.md, finding 18). compare.py
# then compares the builds within each placement. The probe is BUILD_B's
# bus_bench, so that an older BUILD_A need not have that floor.
#
# Usage: bench/compare_builds.sh [--cpus A,B] ROUNDS FILTER BUILD_A BUILD_B [OUT]
#   --cpus A,B  the two processors (default 0,1)
#   FILTER      a --benchmark_filter of a few cells (each process should take
#               a few seconds, so that one placement holds for all of it)
# e.g. bench/compare_builds.sh 30 '^CoreBus/subs:1/payload:1316/window:256/' \
#        build-before build-bench
set -eu
cpus=0,1
if [ "${1:-}" = "--cpus" ]; then
  cpus=$2
  shift 2
fi
if [ $# -lt 4 ]; then
  sed -n '2,18p' "$0" >&2
  exit 2
fi
rounds=$1 filter=$2 a=$3 b=$4
here=$(cd "$(dirname "$0")" && pwd)
out=${5:-$(mktemp -d /var/tmp/zovtar-compare-XXXXXX)}
mkdir -p "$out"
: > "$out/turns"

# The line's round trip in ns, from one short run of the floor.
probe() {
  ZOVTAR_BENCH_REPETITIONS=1 ZOVTAR_BENCH_MIN_TIME=0.05 taskset -c "$cpus" \
    "$b/bench/bus_bench" --benchmark_filter='^LineRoundTrip' --benchmark_format=json 2>/dev/null |
    python3 -c 'import json, sys
runs = [b for b in json.load(sys.stdin)["benchmarks"] if b.get("run_type") == "iteration"]
print(round(runs[0]["round_trip_ns"]) if runs else 0)'
}

for round in $(seq 1 "$rounds"); do
  for which in A B; do
    build=$a
    [ "$which" = B ] && build=$b
    before=$(probe)
    ZOVTAR_BENCH_REPETITIONS=3 taskset -c "$cpus" "$build/bench/bus_bench" \
      --benchmark_enable_random_interleaving=false --benchmark_filter="$filter" \
      --benchmark_out="$out/$which-$round.json" --benchmark_out_format=json > /dev/null 2>&1
    after=$(probe)
    echo "$which $round $before $after" >> "$out/turns"
  done
done
python3 "$here/compare.py" "$out"
echo "(raw output in $out)"
