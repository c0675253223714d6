#!/bin/sh
# Builds the fuzz targets (libFuzzer with clang, AddressSanitizer and UBSan)
# and, for each target in turn, runs it once over its seed corpus in the tree,
# then fuzzes it for a bounded time from a copy of that corpus. Prints one
# line per target with its executions, their rate and the coverage reached
# (libFuzzer's cov: edges and ft: features); an input that breaks a target is
# kept under build-fuzz/fuzz-artifacts/<target>/ and the script fails.
#
#     tools/fuzz.sh [target...]      (default: every target)
#
# FUZZ_SECONDS: fuzzing time per target (60); 0 only replays the corpus.
# FUZZ_WORKERS: fuzzing processes per target (1), libFuzzer's -fork.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build-fuzz"
seconds=${FUZZ_SECONDS:-60}
workers=${FUZZ_WORKERS:-1}
targets=${*:-"settings posting descriptor escape capture"}

# libFuzzer's runtime comes with clang's compiler runtime package.
missing=""
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
fi

printf '\n==== fuzz targets (%s)\n' "$build"
started=$(date +%s)
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZOVTAR_FUZZ=ON -DZOVTAR_TESTS=OFF -DZOVTAR_BENCH=OFF -DZOVTAR_WERROR=ON >/dev/null
cmake --build "$build" -- --quiet

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
lines=""
failed=0
for target in $targets; do
  program="$build/fuzz/${target}_fuzz"
  seeds="$top/tests/fuzz/corpus/$target"
  dict="$top/tests/fuzz/$target.dict"
  [ -x "$program" ] || { echo "no fuzz target $target"; exit 2; }
  artifacts="$build/fuzz-artifacts/$target"
  work="$build/fuzz-corpus/$target"
  log="$build/fuzz-$target.log"
  rm -rf "$work"
  mkdir -p "$artifacts" "$work"
  cp "$seeds"/* "$work"/
  set -- -artifact_prefix="$artifacts/" -print_final_stats=1
  [ -f "$dict" ] && set -- "$@" -dict="$dict"
  printf '==== %s: %s seed inputs, %s s\n' "$target" "$(ls "$seeds" | wc -l)" "$seconds"
  status=0
  t0=$(date +%s)
  # Every seed once: a seed that breaks the target fails the leg at once.
  "$program" "$@" -runs=0 "$seeds" >"$log" 2>&1 || status=$?
  if [ "$status" -eq 0 ] && [ "$seconds" -gt 0 ]; then
    if [ "$workers" -gt 1 ]; then set -- "$@" -fork="$workers"; fi
    "$program" "$@" -max_total_time="$seconds" "$work" >>"$log" 2>&1 || status=$?
  fi
  elapsed=$(($(date +%s) - t0))
  # The last status line: "#<executions> DONE cov: <edges> ft: <features> ..."
  # ("#<executions>: cov: ..." with -fork, summed over the processes).
  stats=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1)
  runs=$(echo "$stats" | sed -n 's/^#\([0-9]*\).*/\1/p')
  cov=$(echo "$stats" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
  ft=$(echo "$stats" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
  rate="?"
  [ -n "$runs" ] && rate=$((runs / (elapsed > 0 ? elapsed : 1)))
  line="$target: ${runs:-?} executions in ${elapsed} s ($rate exec/s), cov: ${cov:-?} ft: ${ft:-?}"
  if [ "$status" -ne 0 ]; then
    line="$line, FAILED (status $status, log $log)"
    failed=1
    grep -E 'ERROR|invariant|SUMMARY|Test unit written' "$log" | head -n 20 || true
  fi
  lines="$lines$line
"
  printf '==== %s\n' "$line"
done
printf '==== fuzz targets: %s s\n%s' "$(($(date +%s) - started))" "$lines"
exit "$failed"
