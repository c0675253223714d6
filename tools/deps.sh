#!/bin/sh
# Installs the Debian packages the build and the tests need, when missing
# (quietly; a user who cannot install them is told what to run as root).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tools/deps-lib.sh"
packages="build-essential cmake ninja-build pkg-config libwxgtk3.2-dev libtinyxml-dev
  libdaemon-dev libsystemd-dev libgtest-dev libgmock-dev libbenchmark-dev libzmq3-dev libconcurrentqueue-dev util-linux clang clang-format python3
  libjansson-dev"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
# shellcheck disable=SC2086 # the names are words
deps_install $missing
