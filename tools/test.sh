#!/bin/sh
# Checks the tree (formatting, the direction of the libraries), then builds
# and runs the whole test suite, one leg after another: the plain build, the
# lock annotations checked by clang (a build), AddressSanitizer with
# UndefinedBehaviorSanitizer, ThreadSanitizer, the fuzz targets for a minute
# each, the cross build for the appliance (32-bit ARM) under emulation, and
# the Debian packages installed into a throwaway root.
# Each leg prints a banner and, at its end, its time and counts; the last
# line sums them up.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tools/legs.sh"
"$top/tools/deps.sh"
jobs=$(nproc)
printf '\n==== tree checks\n'
"$top/tools/check-tree.sh"
# Sanitizer reports are written to files under the build tree, one per
# process: a daemon's standard error is /dev/null, so a report of a daemon
# under test would otherwise be lost. They are shown when a test fails.
leg "plain build" build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOVTAR_WERROR=ON
CC=clang CXX=clang++ build_leg "lock annotations (clang -Wthread-safety)" build-tsa \
  -DCMAKE_BUILD_TYPE=Debug -DZOVTAR_THREAD_SAFETY=ON -DZOVTAR_WERROR=ON -DZOVTAR_TESTS=OFF \
  -DZOVTAR_BENCH=OFF
ASAN_OPTIONS="halt_on_error=1:allocator_may_return_null=1:detect_leaks=1:log_path=$(legs_reports build-asan)/asan" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$(legs_reports build-asan)/ubsan" \
  leg "AddressSanitizer and UndefinedBehaviorSanitizer" build-asan -DCMAKE_BUILD_TYPE=Debug \
  -DZOVTAR_ASAN=ON -DZOVTAR_WERROR=ON
TSAN_OPTIONS="halt_on_error=1 allocator_may_return_null=1 second_deadlock_stack=1 suppressions=$top/tests/tsan.supp log_path=$(legs_reports build-tsan)/tsan" \
  leg "ThreadSanitizer" build-tsan -DCMAKE_BUILD_TYPE=Debug -DZOVTAR_TSAN=ON -DZOVTAR_WERROR=ON
# Fuzz targets: each over its seeds, then fuzzed for a minute (its own banner and counts).
script_leg env FUZZ_SECONDS=60 "$top/tools/fuzz.sh"
"$top/tools/deps-armhf.sh"
leg "armhf cross build under qemu-arm" build-armhf \
  --toolchain "$top/cmake/toolchains/armhf.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZOVTAR_BENCH=OFF -DZOVTAR_WERROR=ON
script_leg "$top/tools/test-package.sh"
legs_summary
