#!/bin/sh
# Runs bus_bench and process_bench once and prints every table as Markdown,
# with the machine, its load and its CPU steal during the runs.
# Usage: bench/run_figures.sh [--cores N] [BUILD_DIR [OUTPUT_DIR]]
# --cores N pins both programs to the first N processors (taskset -c 0..N-1),
# as the appliance's small part has: `--cores 2` gives the two-core figures.
set -eu
pin=""
machine=whole
if [ "${1:-}" = "--cores" ]; then
  pin="taskset -c 0-$(( $2 - 1 ))"
  machine="$2 cores"
  shift 2
fi
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-bench}
out=${2:-$(mktemp -d /var/tmp/zovtar-figures-XXXXXX)}
mkdir -p "$out"

# Load while the benchmarks run: vmstat every 5 s, averaged at the end.
vmstat -n 5 > "$out/vmstat.txt" &
watcher=$!
trap 'kill $watcher 2>/dev/null || true' EXIT

echo "Machine: nproc $(nproc)${pin:+, pinned: $pin}, $(lscpu | sed -n 's/^Model name: *//p'), $(uname -sr)"
echo "Tree measured: $(git -C "$here/.." log -1 --format='%h %s'); latest change to the core:" \
  "$(git -C "$here/.." log -1 --format='%h %s' -- core events supervision app)"
echo "Load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
start=$(date +%s)
$pin "$build/bench/bus_bench" --benchmark_out="$out/bus.json" --benchmark_out_format=json \
  > "$out/bus.txt" 2>&1
echo "bus_bench took $(( $(date +%s) - start )) s; load average after it: $(cut -d' ' -f1-3 /proc/loadavg)"
$pin "$build/bench/process_bench" > "$out/process.md" 2> "$out/process.err"
echo "Load average after process_bench: $(cut -d' ' -f1-3 /proc/loadavg)"
kill $watcher 2>/dev/null || true
# vmstat columns: r (runnable), id (idle %), st (stolen by the host %).
awk 'NR > 3 { r += $1; id += $15; st += $17; n++ }
     END { if (n) printf "During the runs (vmstat, %d samples): %.1f runnable, %.0f%% idle, %.0f%% stolen\n", n, r / n, id / n, st / n }' \
  "$out/vmstat.txt"
echo
echo "#### Ratios per cell, core against the other buses"
echo
python3 "$here/ratios.py" "$machine=$out/bus.json"
echo
python3 "$here/summarize.py" "$out/bus.json"
cat "$out/process.md"
echo "(raw output in $out)"
