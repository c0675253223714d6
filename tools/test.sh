#!/bin/sh
# Checks the tree (formatting, the direction of the libraries), then builds
# and runs the whole test suite, one leg after another: the plain build, the
# lock annotations checked by clang (a build), AddressSanitizer with
# UndefinedBehaviorSanitizer, ThreadSanitizer, the fuzz targets for a minute
# each, the cross build for the appliance (32-bit ARM) under emulation, and
# the Debian packages installed into a throwaway root.
# Each leg prints a banner, its progress and, at its end, its time and
# counts and the reason of each skipped test; the last line sums them up.
# Given leg names, it runs those legs alone, in the order given.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tools/legs.sh"

# The legs in the order of a whole run, each with what it does.
legs_all="tree plain tsa asan tsan fuzz armhf package"
usage() {
  cat <<USAGE
Usage: tools/test.sh [LEG]...
Builds and runs the test suite, one leg after another; with no LEG, every leg
in this order:

  tree      formatting and the direction of the libraries (tools/check-tree.sh)
  plain     the plain build (build/) and all its tests
  tsa       the lock annotations checked by clang (build-tsa/, a build only)
  asan      AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/)
  tsan      ThreadSanitizer (build-tsan/)
  fuzz      the fuzz targets, each over its seeds and then a minute (tools/fuzz.sh)
  armhf     the cross build for the appliance under qemu-arm (build-armhf/)
  package   the Debian packages installed into a throwaway root (tools/test-package.sh)

Each leg prints a banner, its progress, and at its end its time and counts;
the last line sums the legs up. The status is 0 when every leg passed.
USAGE
}

run_leg() {
  case $1 in
    tree)
      printf '\n==== tree checks\n'
      "$top/tools/check-tree.sh"
      ;;
    plain)
      leg "plain build" build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOVTAR_WERROR=ON
      ;;
    tsa)
      CC=clang CXX=clang++ build_leg "lock annotations (clang -Wthread-safety)" build-tsa \
        -DCMAKE_BUILD_TYPE=Debug -DZOVTAR_THREAD_SAFETY=ON -DZOVTAR_WERROR=ON \
        -DZOVTAR_TESTS=OFF -DZOVTAR_BENCH=OFF
      ;;
    asan)
      # Sanitizer reports are written to files under the build tree, one per
      # process: a daemon's standard error is /dev/null, so a report of a
      # daemon under test would otherwise be lost. They are shown when a test
      # fails.
      ASAN_OPTIONS="halt_on_error=1:allocator_may_return_null=1:detect_leaks=1:log_path=$(legs_reports build-asan)/asan" \
      UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$(legs_reports build-asan)/ubsan" \
        leg "AddressSanitizer and UndefinedBehaviorSanitizer" build-asan \
        -DCMAKE_BUILD_TYPE=Debug -DZOVTAR_ASAN=ON -DZOVTAR_WERROR=ON
      ;;
    tsan)
      TSAN_OPTIONS="halt_on_error=1 allocator_may_return_null=1 second_deadlock_stack=1 suppressions=$top/tests/tsan.supp log_path=$(legs_reports build-tsan)/tsan" \
        leg "ThreadSanitizer" build-tsan -DCMAKE_BUILD_TYPE=Debug -DZOVTAR_TSAN=ON \
        -DZOVTAR_WERROR=ON
      ;;
    fuzz)
      # Each target over its seeds, then fuzzed for a minute (its own banner and counts).
      script_leg env FUZZ_SECONDS=60 "$top/tools/fuzz.sh"
      ;;
    armhf)
      "$top/tools/deps-armhf.sh"
      leg "armhf cross build under qemu-arm" build-armhf \
        --toolchain "$top/cmake/toolchains/armhf.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DZOVTAR_BENCH=OFF -DZOVTAR_WERROR=ON
      ;;
    package)
      script_leg "$top/tools/test-package.sh"
      ;;
  esac
}

chosen=""
for arg in "$@"; do
  case $arg in
    -h | --help)
      usage
      exit 0
      ;;
    -*)
      echo "tools/test.sh: unknown option $arg" >&2
      usage >&2
      exit 2
      ;;
    *)
      case " $legs_all " in
        *" $arg "*) chosen="$chosen $arg" ;;
        *)
          echo "tools/test.sh: no leg named '$arg' (legs: $legs_all)" >&2
          exit 2
          ;;
      esac
      ;;
  esac
done
[ -n "$chosen" ] || chosen=$legs_all

"$top/tools/deps.sh"
jobs=$(nproc)
for name in $chosen; do run_leg "$name"; done
legs_summary
