#!/bin/sh
# Builds what the daemon ships with (no tests, no benchmarks) in a build folder
# of its own and runs the daemon in the foreground with the example plugins;
# Enter stops it.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/deps.sh"
dir="$top/build-run"
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOVTAR_TESTS=OFF \
  -DZOVTAR_BENCH=OFF >/dev/null
cmake --build "$dir" -- --quiet
exec "$dir/Zovtar" -d "$@"
