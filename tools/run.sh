#!/bin/sh
# Builds the daemon and the example plugins (nothing else) in a build folder of
# their own and runs the daemon in the foreground; Enter stops it.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/deps.sh"
dir="$top/build-run"
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOVTAR_TESTS=OFF \
  -DZOVTAR_BENCH=OFF >/dev/null
cmake --build "$dir" -- --quiet
exec "$dir/Zovtar" -d "$@"
