#!/bin/sh
# Builds and runs the whole test suite: plain build, then AddressSanitizer with
# UndefinedBehaviorSanitizer, then ThreadSanitizer, then the cross build for the
# appliance (32-bit ARM) under emulation.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/deps.sh"
jobs=$(nproc)
run() {
  dir="$top/$1"; shift
  cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}
run build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=halt_on_error=1:allocator_may_return_null=1:detect_leaks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run build-asan -DCMAKE_BUILD_TYPE=Debug -DZOVTAR_ASAN=ON
TSAN_OPTIONS="halt_on_error=1 allocator_may_return_null=1 second_deadlock_stack=1 suppressions=$top/tests/tsan.supp" \
  run build-tsan -DCMAKE_BUILD_TYPE=Debug -DZOVTAR_TSAN=ON
"$top/tools/test-armhf.sh"
echo "all test builds passed"
