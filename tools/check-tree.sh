#!/bin/sh
# Checks of the tree itself, before anything is built: every C and C++ file
# formatted as .clang-format says, and the subsystem libraries built in one
# direction (no part below the core includes the core's header, and the
# CMake target graph has no cycle).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
status=0

unformatted=$(git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format --dry-run 2>&1 |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: .*-Wclang-format-violations.*/\1/p' | sort -u)
if [ -n "$unformatted" ]; then
  echo "not formatted (clang-format -i these files):"
  echo "$unformatted" | sed 's/^/  /'
  status=1
fi

upward=$(grep -ln '#include "\(core\|app\)/' base/* events/* supervision/* 2>/dev/null || true)
if [ -n "$upward" ]; then
  echo "parts below the core include core/ or app/ headers:"
  echo "$upward" | sed 's/^/  /'
  status=1
fi

graph=$(mktemp -d)
trap 'rm -rf "$graph"' EXIT
cmake -S "$top" -B "$graph/build" -G Ninja -DZOVTAR_TESTS=OFF -DZOVTAR_BENCH=OFF \
  --graphviz="$graph/targets.dot" >/dev/null
if ! python3 - "$graph/targets.dot" <<'PY'
import re, sys
names, edges = {}, {}
for line in open(sys.argv[1]):
    m = re.match(r'\s*"(node\d+)"\s*\[\s*label\s*=\s*"([^"]+)"', line)
    if m: names[m.group(1)] = m.group(2)
    m = re.match(r'\s*"(node\d+)"\s*->\s*"(node\d+)"', line)
    if m: edges.setdefault(m.group(1), set()).add(m.group(2))
state = {}
def visit(n, path):
    state[n] = 1
    for m in edges.get(n, ()):
        if state.get(m) == 1:
            print("cycle in the target graph: " + " -> ".join(names.get(x, x) for x in path + [n, m]))
            sys.exit(1)
        if m not in state: visit(m, path + [n])
    state[n] = 2
for n in list(names):
    if n not in state: visit(n, [])
PY
then
  status=1
fi
[ "$status" -eq 0 ] && echo "tree checks passed: formatted, parts below the core independent of it, no cycle"
exit "$status"
