#!/bin/sh
# Cross-builds Zovtar, its plugins and its tests for the appliance (32-bit ARM,
# armhf) and runs the whole test suite under user-mode emulation (qemu-arm);
# then captures of the bus made by the armhf and the native build are read by
# both (tools/check-capture-across.sh).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tools/legs.sh"
"$top/tools/deps-armhf.sh"
jobs=$(nproc)
leg "armhf cross build under qemu-arm" build-armhf \
  --toolchain "$top/cmake/toolchains/armhf.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZOVTAR_BENCH=OFF -DZOVTAR_WERROR=ON
# A capture of the bus made by either build reads alike on both.
script_leg "$top/tools/check-capture-across.sh"
legs_summary
