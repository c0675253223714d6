#!/bin/sh
# Builds and runs the whole test suite: plain build, then AddressSanitizer with
# UndefinedBehaviorSanitizer, then ThreadSanitizer, then the cross build for the
# appliance (32-bit ARM) under emulation.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/deps.sh"
jobs=$(nproc)
# Sanitizer reports are written to files under the build tree, one per
# process: a daemon's standard error is /dev/null, so a report of a daemon
# under test would otherwise be lost. They are shown when a test fails.
reports() { echo "$top/$1/sanitizer-reports"; }
run() {
  dir="$top/$1"; out=$(reports "$1"); shift
  cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir"
  rm -rf "$out"
  mkdir -p "$out"
  if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600; then
    for report in "$out"/*; do
      [ -f "$report" ] || continue
      echo "==== sanitizer report $(basename "$report")"
      cat "$report"
    done
    exit 1
  fi
}
run build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOVTAR_WERROR=ON
# The lock annotations, checked by clang: a build, no tests to run.
CC=clang CXX=clang++ cmake -S "$top" -B "$top/build-tsa" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZOVTAR_THREAD_SAFETY=ON -DZOVTAR_WERROR=ON -DZOVTAR_TESTS=OFF -DZOVTAR_BENCH=OFF >/dev/null
cmake --build "$top/build-tsa"
ASAN_OPTIONS="halt_on_error=1:allocator_may_return_null=1:detect_leaks=1:log_path=$(reports build-asan)/asan" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$(reports build-asan)/ubsan" \
  run build-asan -DCMAKE_BUILD_TYPE=Debug -DZOVTAR_ASAN=ON -DZOVTAR_WERROR=ON
TSAN_OPTIONS="halt_on_error=1 allocator_may_return_null=1 second_deadlock_stack=1 suppressions=$top/tests/tsan.supp log_path=$(reports build-tsan)/tsan" \
  run build-tsan -DCMAKE_BUILD_TYPE=Debug -DZOVTAR_TSAN=ON -DZOVTAR_WERROR=ON
"$top/tools/test-armhf.sh"
echo "all test builds passed"
