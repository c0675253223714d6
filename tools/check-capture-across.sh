#!/bin/sh
# A capture of the bus made on one machine reads the same on the other: the
# armhf build (under qemu-arm) and the native x86-64 build each run the
# daemon with the example plugins and record a capture with their own
# zovtar-monitor, and each capture is then printed by both builds' --read
# (text and JSON, TZ=UTC), which must agree byte for byte.
#
#     tools/check-capture-across.sh      (after the armhf leg of tools/test-armhf.sh)
#
# Runs as root in a private mount namespace with a /run of its own, so that
# the daemons' lock, pid file and monitor socket meet no other run's.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
armhf="$top/build-armhf"
native="$top/build-capture-native"
printf '\n==== capture across machines (%s, %s)\n' "$armhf" "$native"
for program in "$armhf/Zovtar" "$armhf/zovtar-monitor" "$armhf/plugins/monitor.so" \
  "$armhf/plugins/example_source.so"; do
  [ -e "$program" ] || { echo "missing $program: run the armhf leg first (tools/test-armhf.sh)"; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "needs root for a private mount namespace (unshare -m)"; exit 1; }
command -v qemu-arm >/dev/null || { echo "missing qemu-arm (tools/deps-armhf.sh installs it)"; exit 1; }
cmake -S "$top" -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOVTAR_TESTS=OFF \
  -DZOVTAR_BENCH=OFF -DZOVTAR_WERROR=ON >/dev/null
cmake --build "$native" --target Zovtar monitor zovtar-monitor example_source example_recorder \
  example_answerer example_asker example_logger --parallel 4 -- --quiet
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# record BUILD EMULATOR FILE: the build's daemon with its examples for three
# seconds, and its zovtar-monitor recording, in a namespace of their own.
record() {
  unshare -m sh -eu -c '
    mount -t tmpfs tmpfs /run
    cd "$1"
    # The foreground daemon stops in order at the end of its input: a pipe
    # held open here until the recording is done.
    mkfifo "$3.input"
    $2 ./Zovtar -d <"$3.input" >"$3.daemon" 2>&1 &
    daemon=$!
    exec 3>"$3.input"
    i=0
    while [ ! -S /run/zovtar-monitor.sock ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
    $2 ./zovtar-monitor --record "$3" --snaplen 64 >"$3.record" 2>&1 &
    recorder=$!
    sleep 3
    kill -INT $recorder
    wait $recorder
    exec 3>&-
    wait $daemon
  ' record "$1" "$2" "$3"
}

status=0
record "$armhf" qemu-arm "$work/armhf.cap"
record "$native" "" "$work/native.cap"
for capture in armhf native; do
  file="$work/$capture.cap"
  [ -s "$file" ] || { echo "no capture from the $capture build:"; cat "$file.record" "$file.daemon"; exit 1; }
  for form in "" --json; do
    TZ=UTC "$native/zovtar-monitor" --read "$file" $form >"$file.native$form" 2>&1 || status=1
    TZ=UTC qemu-arm "$armhf/zovtar-monitor" --read "$file" $form >"$file.armhf$form" 2>&1 || status=1
    if ! cmp -s "$file.native$form" "$file.armhf$form"; then
      echo "the $capture capture reads otherwise on the two builds ($form):"
      diff "$file.native$form" "$file.armhf$form" | head -20
      status=1
    fi
  done
  echo "  $capture capture: $(wc -c <"$file") bytes, $(wc -l <"$file.native") lines read alike by both builds"
done
if [ "$status" -ne 0 ]; then
  echo "==== capture across machines: failed"
  exit 1
fi
echo "==== capture across machines: armhf and x86-64 captures read alike by both builds"
