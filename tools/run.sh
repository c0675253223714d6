#!/bin/sh
# Builds Zovtar with its example plugins and runs it in the foreground.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/deps.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build"
exec "$top/build/Zovtar" -d "$@"
