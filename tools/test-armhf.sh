#!/bin/sh
# Cross-builds Zovtar, its plugins and its tests for the appliance (32-bit ARM,
# armhf) and runs the whole test suite under user-mode emulation (qemu-arm).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tools/legs.sh"
"$top/tools/deps-armhf.sh"
jobs=$(nproc)
leg "armhf cross build under qemu-arm" build-armhf \
  --toolchain "$top/cmake/toolchains/armhf.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZOVTAR_BENCH=OFF -DZOVTAR_WERROR=ON
legs_summary
