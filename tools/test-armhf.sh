#!/bin/sh
# Cross-builds Zovtar, its plugins and its tests for the appliance (32-bit ARM,
# armhf) and runs the whole test suite under user-mode emulation (qemu-arm).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/deps-armhf.sh"
dir="$top/build-armhf"
cmake -S "$top" -B "$dir" -G Ninja --toolchain "$top/cmake/toolchains/armhf.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOVTAR_BENCH=OFF -DZOVTAR_ASAN=OFF -DZOVTAR_TSAN=OFF -DZOVTAR_WERROR=ON >/dev/null
cmake --build "$dir"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 600
