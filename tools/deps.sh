#!/bin/sh
# Installs the Debian packages the build and the tests need, when missing.
set -eu
packages="build-essential cmake ninja-build pkg-config libwxgtk3.2-dev libtinyxml-dev
  libdaemon-dev libsystemd-dev libgtest-dev libgmock-dev libbenchmark-dev libzmq3-dev libconcurrentqueue-dev util-linux clang clang-format python3"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
