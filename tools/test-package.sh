#!/bin/sh
# Builds the Debian packages (zovtar, zovtar-dev) natively and for the
# appliance (armhf), checks them with lintian, and installs the native ones
# for real into a throwaway root: a private mount namespace in which /usr,
# /etc and /var are overlays whose changes live in memory, with its own /run,
# /tmp and /dev. There the installed daemon is started by its unit's command
# line, serves, and stops on SIGTERM; a plugin built outside the tree from the
# template, once with `pkg-config --cflags zovtar-plugin` alone and once with
# find_package, is loaded by it, and the same template is cross-built for the
# appliance from the installed kit. Then tools/test-package-systemd.sh boots a
# Debian root with systemd and drives the installed service there. Nothing of
# the host is changed. Prints a banner and, at its end, one line with its
# counts and time.
#
#     tools/test-package.sh            # native and armhf
#     tools/test-package.sh --native   # native only
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
# Generous limits for a loaded machine: the daemon's parent waits up to 60 s
# for its child's report.
limit=90

checks=0
skipped=0
started=$(date +%s)
ok() {
  checks=$((checks + 1))
  echo "ok: $*"
}
skip() {
  skipped=$((skipped + 1))
  echo "skipped: $*"
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
# gone PID: true when no process PID runs (none, or a zombie that whoever
# adopted it has not reaped yet).
gone() {
  [ ! -e "/proc/$1" ] || grep -q '^[0-9]* (.*) Z ' "/proc/$1/stat" 2>/dev/null
}
# wait_for SECONDS COMMAND...: true once COMMAND succeeds, false after SECONDS.
wait_for() {
  deadline=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# ---- inside the throwaway root (run by unshare, as root) ------------------
if [ "${1:-}" = "--inside" ]; then
  debs=$2
  state=$3
  layers=$4
  trap 'echo "$checks $skipped" >"$state"' EXIT
  mount -t tmpfs -o mode=0755 tmpfs "$layers"
  for dir in usr etc var; do
    mkdir "$layers/$dir.upper" "$layers/$dir.work"
    mount -t overlay overlay \
      -o "lowerdir=/$dir,upperdir=$layers/$dir.upper,workdir=$layers/$dir.work" "/$dir"
  done
  # A checkout under /tmp or /run would be hidden by the fresh mounts there:
  # it is bound to /mnt first and back to its own path afterwards.
  case "$top" in /tmp/* | /run/*) [ -d /mnt ] || mkdir /mnt; mount --rbind "$top" /mnt ;; esac
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  mount -t tmpfs -o mode=0755 tmpfs /run
  case "$top" in /tmp/* | /run/*) mkdir -p "$top" && mount --rbind /mnt "$top" ;; esac
  # A /dev of its own, so that /dev/log is the test's syslog receiver.
  mkdir /run/host-dev
  mount --rbind /dev /run/host-dev
  mount -t tmpfs -o mode=0755 tmpfs /dev
  for name in null zero full random urandom tty; do
    touch "/dev/$name"
    mount --bind "/run/host-dev/$name" "/dev/$name"
  done
  for name in pts shm; do
    mkdir "/dev/$name"
    mount --rbind "/run/host-dev/$name" "/dev/$name"
  done
  ln -s /proc/self/fd /dev/fd
  umount -l /run/host-dev
  rmdir /run/host-dev

  export DEBIAN_FRONTEND=noninteractive
  dpkg -i "$debs"/zovtar_*.deb "$debs"/zovtar-dev_*.deb >"$layers/dpkg.log" 2>&1 ||
    { cat "$layers/dpkg.log"; fail "dpkg -i of the packages"; }
  ok "dpkg -i zovtar zovtar-dev"

  unit=$(find /lib/systemd/system/zovtar.service /usr/lib/systemd/system/zovtar.service \
    2>/dev/null | head -n 1)
  [ -n "$unit" ] || fail "no installed systemd unit zovtar.service"
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  pid_file=$(sed -n 's/^PIDFile=//p' "$unit")
  grep -qx 'Type=forking' "$unit" || fail "$unit: not Type=forking"
  grep -qx 'Restart=always' "$unit" || fail "$unit: no Restart=always"
  home=$(dirname "$exec_start")
  [ "$home" = /var/lib/zovtar ] || fail "$unit: the service's home $home is not /var/lib/zovtar"
  binary=$(readlink -f "$exec_start")
  case "$binary" in /usr/lib/zovtar/*) ;; *) fail "$exec_start is no link to the packaged daemon" ;; esac
  [ -x "$binary" ] && [ -d "$home/plugins" ] ||
    fail "$unit: ExecStart=$exec_start is not an installed daemon with plugins/ beside it"
  [ "$(readlink -f "$home/plugins/monitor.so")" = /usr/lib/zovtar/plugins/monitor.so ] ||
    fail "postinst did not link the packaged plugin monitor.so into $home/plugins"
  ok "unit $unit: ExecStart=$exec_start (a link to $binary), PIDFile=$pid_file"
  for page in zovtar.8 zovtar-monitor.1 zovtar-check.1 zovtar-harness.3; do
    [ -f "$top/man/$page" ] || continue
    section=${page##*.}
    [ -f "/usr/share/man/man$section/$page.gz" ] || fail "man page $page not installed"
  done
  ok "man pages installed"

  # The template, outside the tree: with pkg-config alone, then with find_package.
  template=/usr/share/zovtar/templates/plugin
  [ -f "$template/CMakeLists.txt" ] || fail "no plugin template in $template"
  work=/tmp/plugin-work
  cp -R "$template" "$work"
  # The template's id is a placeholder that must be chosen: unchosen, it
  # does not compile and says why.
  # shellcheck disable=SC2046 # the flags are words
  if cc -c $(pkg-config --cflags zovtar-plugin) "$work/my_plugin.c" -o "$work/unchosen.o" \
    2>"$work/unchosen.log"; then
    fail "the template compiles without a chosen id"
  fi
  grep -q "choose the plugin's id" "$work/unchosen.log" ||
    { cat "$work/unchosen.log"; fail "the template's error does not say to choose an id"; }
  ok "the template without a chosen id does not compile: $(grep -o "choose the plugin's id.*" \
    "$work/unchosen.log" | head -n 1)"
  sed -i 's/^#ifndef MY_PLUGIN_ID$/#define MY_PLUGIN_ID 0x00770001u\n&/' "$work/my_plugin.c"
  [ "$(pkg-config --modversion zovtar-plugin)" = "$(dpkg-query -W -f='${Version}' zovtar-dev)" ] ||
    fail "pkg-config zovtar-plugin has not the package's version"
  plugindir=$(pkg-config --variable=plugindir zovtar-plugin)
  [ "$plugindir" = "$home/plugins" ] || fail "pkg-config plugindir $plugindir is not $home/plugins"
  # shellcheck disable=SC2046 # the flags are words
  cc -shared -fPIC -fvisibility=hidden -Wall -Wextra -Werror -Wl,--no-undefined \
    $(pkg-config --cflags zovtar-plugin) "$work/my_plugin.c" -o "$work/pkgconfig_plugin.so" ||
    fail "the template does not build with pkg-config --cflags zovtar-plugin"
  exports=$(nm -D --defined-only "$work/pkgconfig_plugin.so" | awk '$2 == "T" { print $3 }' |
    sort | tr '\n' ' ')
  [ "$exports" = "Close IOCTL Load Open Unload " ] ||
    fail "plugin built with pkg-config exports: $exports"
  ok "template built with pkg-config --cflags zovtar-plugin alone (exports $exports)"
  cmake -S "$work" -B "$work/build" -G Ninja >"$work/cmake.log" 2>&1 &&
    cmake --build "$work/build" >>"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log"; fail "the template does not build with find_package(ZovtarPlugin)"; }
  grep -q '^CMAKE_BUILD_TYPE:STRING=RelWithDebInfo$' "$work/build/CMakeCache.txt" ||
    fail "the template has no default build type"
  ok "template built with find_package(ZovtarPlugin), build type RelWithDebInfo by default"
  # For the appliance, from the installed kit alone: its toolchain file, the
  # architecture-independent CMake package, the cross compiler.
  toolchain=/usr/share/zovtar/toolchains/armhf.cmake
  [ -f "$toolchain" ] || fail "zovtar-dev installed no $toolchain"
  cmake -S "$work" -B "$work/build-armhf" -G Ninja --toolchain "$toolchain" \
    >"$work/cmake-armhf.log" 2>&1 && cmake --build "$work/build-armhf" >>"$work/cmake-armhf.log" 2>&1 ||
    { cat "$work/cmake-armhf.log"; fail "the template does not cross-build for armhf with $toolchain"; }
  machine=$(readelf -h "$work/build-armhf/my_plugin.so" | sed -n 's/^ *Machine: *//p')
  class=$(readelf -h "$work/build-armhf/my_plugin.so" | sed -n 's/^ *Class: *//p')
  [ "$machine" = ARM ] && [ "$class" = ELF32 ] ||
    fail "the cross-built template is $class $machine, not ELF32 ARM"
  ok "template cross-built for armhf from the installed kit with CMake ($class $machine)"
  ctest --test-dir "$work/build-armhf" -V >"$work/ctest-armhf.log" 2>&1 ||
    { cat "$work/ctest-armhf.log"; fail "the cross-built template's test failed"; }
  grep -q 'Skipped' "$work/ctest-armhf.log" && grep -q 'checked on its target' "$work/ctest-armhf.log" ||
    { cat "$work/ctest-armhf.log"; fail "the cross-built template's check is not skipped with its reason"; }
  ok "the cross-built template's check is skipped by ctest, saying it runs on the target"
  # The harness compiled for the appliance from the same sources, the test
  # linked against it: an ELF32 ARM program, whose test says where it runs.
  machine=$(readelf -h "$work/build-armhf/my_plugin_test" | sed -n 's/^ *Machine: *//p')
  [ "$machine" = ARM ] || fail "the cross-built template's harness test is $machine, not ARM"
  grep -q 'tested on its target' "$work/ctest-armhf.log" ||
    { cat "$work/ctest-armhf.log"; fail "the cross-built harness test is not skipped with its reason"; }
  ok "the harness cross-built for armhf from the kit's sources; its test is skipped, run on the target"
  # shellcheck disable=SC2046 # the flags are words
  arm-linux-gnueabihf-gcc -shared -fPIC -fvisibility=hidden -Wall -Wextra -Werror \
    -Wl,--no-undefined $(PKG_CONFIG_LIBDIR=/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig \
    pkg-config --cflags zovtar-plugin) "$work/my_plugin.c" -o "$work/armhf_pkgconfig.so" ||
    fail "the template does not cross-build with the armhf pkg-config recipe"
  ok "template cross-built for armhf with the pkg-config recipe"
  # The examples' sources, the lessons, build against the installed kit.
  for example in /usr/share/zovtar/examples/example_*.c; do
    [ -f "$example" ] || fail "zovtar-dev installed no example sources"
    name=$(basename "$example" .c)
    # shellcheck disable=SC2046 # the flags are words
    cc -shared -fPIC -fvisibility=hidden -Wall -Wextra -Werror -Wl,--no-undefined -pthread \
      $(pkg-config --cflags zovtar-plugin) "$example" -o "$work/$name.so" ||
      fail "the installed example $example does not build against the kit"
  done
  ok "the installed examples' sources build against the kit: $(ls /usr/share/zovtar/examples | tr '\n' ' ')"
  if command -v zovtar-check >/dev/null; then
    ctest --test-dir "$work/build" --output-on-failure >"$work/ctest.log" 2>&1 ||
      { cat "$work/ctest.log"; fail "the template's tests (zovtar-check, the harness test)"; }
    ok "the template's test: zovtar-check passes the plugin"
  else
    skip "the template's test: no zovtar-check in this tree's package"
  fi
  # The template's own test through the plugin test harness, which the
  # project compiled from the kit's sources (find_package: Zovtar::harness).
  ctest --test-dir "$work/build" -R '^my_plugin_test$' -V \
    >"$work/ctest-harness.log" 2>&1 && grep -q 'all checks passed' "$work/ctest-harness.log" ||
    { cat "$work/ctest-harness.log"; fail "the template's harness test (find_package)"; }
  ok "the template's harness test passes, the harness built from the installed kit"
  # The same test with pkg-config alone: the harness's one source file
  # compiled by the C++ compiler, the test by the C compiler.
  # shellcheck disable=SC2046 # the flags are words
  c++ -std=c++20 -c $(pkg-config --variable=source zovtar-harness) \
    $(pkg-config --variable=sourceflags zovtar-harness) -o "$work/zovtar-harness.o" ||
    fail "the harness does not compile with pkg-config --variable=source zovtar-harness"
  # shellcheck disable=SC2046 # the flags are words
  cc -Wall -Wextra -Werror $(pkg-config --cflags zovtar-harness) "$work/my_plugin_test.c" \
    "$work/zovtar-harness.o" $(pkg-config --libs zovtar-harness) -o "$work/pkgconfig_test" ||
    fail "the template's test does not build with pkg-config zovtar-harness"
  "$work/pkgconfig_test" "$work/pkgconfig_plugin.so" >"$work/pkgconfig-test.log" 2>&1 ||
    { cat "$work/pkgconfig-test.log"; fail "the template's test built with pkg-config fails"; }
  ok "the template's harness test built with pkg-config zovtar-harness passes"
  cmake --install "$work/build" >/dev/null || fail "cmake --install of the template"
  [ -f "$plugindir/my_plugin.so" ] || fail "the template's install left no $plugindir/my_plugin.so"
  # A second file with the same id: the core's warning about it shows that it
  # loaded the plugins of its installed folder.
  cp "$plugindir/my_plugin.so" "$plugindir/my_plugin_copy.so"
  ok "template installed into $plugindir"
  # The template's test checks against the service's plugins (--dir): now
  # that one of them has the plugin's id, it fails.
  if ctest --test-dir "$work/build" --output-on-failure >"$work/ctest-clash.log" 2>&1; then
    cat "$work/ctest-clash.log"
    fail "the template's test passes beside a plugin of the same id in $plugindir"
  fi
  grep -q '0x00770001' "$work/ctest-clash.log" ||
    { cat "$work/ctest-clash.log"; fail "the template's test fails without naming the shared id"; }
  ok "the template's test fails beside a plugin of the same id in $plugindir (--dir)"

  # The daemon, started as systemd starts it: the unit's command line, whose
  # first process returns once the daemon serves.
  log=/tmp/syslog.txt
  python3 - "$log" <<'PY' &
import socket, sys
receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
receiver.bind("/dev/log")
with open(sys.argv[1], "ab", buffering=0) as out:
    while True:
        out.write(receiver.recv(65536).replace(b"\n", b" ") + b"\n")
PY
  receiver=$!
  daemon=""
  trap 'echo "$checks $skipped" >"$state"; [ -z "$daemon" ] || kill -KILL "$daemon" 2>/dev/null;
    kill "$receiver" 2>/dev/null' EXIT
  wait_for "$limit" test -S /dev/log || fail "the syslog receiver did not bind /dev/log"
  # shellcheck disable=SC2086 # a unit's command line is split into words
  # What the package put under /usr, by checksum, before the run: the run
  # must change nothing there (the overlay's upper layer holds every file
  # written under /usr since the test began).
  (cd "$layers/usr.upper" && find . -type f -exec sha256sum {} + | sort) >"$layers/usr.before"
  (cd / && $exec_start) || fail "$exec_start returned $?"
  [ -s "$pid_file" ] || fail "$exec_start returned, but $pid_file is missing"
  daemon=$(cat "$pid_file")
  [ "$(readlink "/proc/$daemon/exe")" = "$binary" ] ||
    fail "$pid_file names $daemon, not a running $binary"
  ok "daemon $daemon started by ExecStart, $pid_file written"
  wait_for "$limit" grep -q 'ulvoserver.*Successfully started' "$log" ||
    { cat "$log"; fail "no syslog record \"Successfully started\""; }
  ok "syslog: Successfully started"
  wait_for "$limit" grep -q 'my_plugin.*ID 0x00770001 already loaded' "$log" ||
    { cat "$log"; fail "the daemon did not load the plugins of $plugindir"; }
  ok "the daemon loaded the template plugin from $plugindir"
  wait_for "$limit" test -s "$home/core.xml" || fail "no $home/core.xml written"
  ok "core.xml written in the daemon's home $home"
  kill -TERM "$daemon"
  wait_for "$limit" gone "$daemon" || fail "daemon $daemon ignored SIGTERM"
  daemon=""
  [ ! -e "$pid_file" ] || fail "the daemon stopped but left $pid_file"
  grep -q 'ulvoserver.*Done' "$log" || { cat "$log"; fail "no syslog record \"Done\""; }
  ok "SIGTERM: the daemon stopped, $pid_file gone"
  (cd "$layers/usr.upper" && find . -type f -exec sha256sum {} + | sort) >"$layers/usr.after"
  diff "$layers/usr.before" "$layers/usr.after" >"$layers/usr.diff" ||
    { cat "$layers/usr.diff"; fail "the run wrote under /usr"; }
  ok "nothing under /usr changed by the run ($(wc -l <"$layers/usr.after") files compared)"

  rm -f "$plugindir/my_plugin.so" "$plugindir/my_plugin_copy.so"
  dpkg -r zovtar-dev zovtar >>"$layers/dpkg.log" 2>&1 || fail "dpkg -r"
  [ -f "$home/core.xml" ] || fail "the removal took the setting $home/core.xml"
  # What rewrites of core.xml that were cut short leave: gone with the purge.
  for name in .core.xml.5f3a9c01e2 .core.xml.0; do
    echo "<Ulvo>" >"$home/$name"
  done
  dpkg -P zovtar-dev zovtar >>"$layers/dpkg.log" 2>&1 || fail "dpkg -P"
  [ ! -e "$home" ] || fail "purge left $home: $(ls -A "$home")"
  [ ! -e /usr/lib/zovtar ] || fail "purge left /usr/lib/zovtar: $(ls -A /usr/lib/zovtar)"
  ok "removed (core.xml kept), purged (with the temporaries of core.xml; $home and /usr/lib/zovtar gone)"
  exit 0
fi

# ---- outside: build, check and hand the packages to the throwaway root ----
printf '\n==== Debian packages\n'
"$top/tools/deps.sh"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
missing=""
# g++ and its cross twin build the template's harness test natively and for armhf.
for p in lintian dpkg-dev binutils g++ gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf debootstrap systemd-container; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    $missing >/dev/null
fi

# build_package DIR [CMAKE-ARGS...]: configures DIR for /usr with Debian's
# build flags (every hardening feature) for the architecture in
# DEB_HOST_ARCH, builds it with $jobs jobs (all cores when unset) and runs cpack.
build_package() {
  dir="$top/$1"
  shift
  (
    eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
    export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
    # The flags are read when the build folder is made; a new one each time.
    rm -rf "$dir"
    cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_INSTALL_PREFIX=/usr -DZOVTAR_TESTS=OFF -DZOVTAR_BENCH=OFF "$@" >/dev/null
    cmake --build "$dir" --parallel "${jobs:-$(nproc)}" -- --quiet
    cd "$dir" && cpack >cpack.log 2>&1
  ) || { cat "$dir/cpack.log" 2>/dev/null; fail "building the packages in $dir"; }
}

# check_packages DIR ARCH: the daemon's package of DIR is for ARCH and depends
# on the runtime libraries, the kit is for all architectures, depends on
# nothing and is Multi-Arch: foreign; both pass lintian without an error and
# without a hardening tag (lintian -I: the build's flags are Debian's).
check_packages() {
  dir="$top/$1"
  for name_arch in "zovtar $2" "zovtar-dev all"; do
    name=${name_arch% *}
    arch=${name_arch#* }
    deb=$(ls "$dir/${name}_"*"_$arch.deb" 2>/dev/null) || fail "no $name package for $arch in $dir"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb: Architecture is not $arch"
  done
  dev=$(ls "$dir"/zovtar-dev_*_all.deb)
  [ "$(dpkg-deb -f "$dev" Multi-Arch)" = foreign ] || fail "$dev: not Multi-Arch: foreign"
  [ -z "$(dpkg-deb -f "$dev" Depends)" ] || fail "$dev depends on $(dpkg-deb -f "$dev" Depends)"
  for script in postinst prerm postrm; do
    dpkg-deb -I "$dir"/zovtar_*_"$2".deb "$script" >/dev/null 2>&1 ||
      fail "zovtar ($2) has no $script"
  done
  depends=$(dpkg-deb -f "$dir"/zovtar_*_"$2".deb Depends)
  for lib in libc6 libstdc++6 libwxbase3.2-1 libtinyxml2.6.2v5 libdaemon0; do
    echo "$depends" | grep -q "\(^\|, \)$lib\( \|,\|$\)" || fail "zovtar ($2) does not depend on $lib"
  done
  ok "packages for $2: Depends: $depends"
  lintian -I --fail-on error "$dir"/zovtar_*_"$2".deb "$dev" \
    >"$dir/lintian.log" 2>&1 || { cat "$dir/lintian.log"; fail "lintian ($2)"; }
  grep -v '^running with root privileges' "$dir/lintian.log" || true
  if grep -q 'hardening-' "$dir/lintian.log"; then fail "lintian -I ($2): hardening tags"; fi
  ok "lintian -I ($2): no error, no hardening tag"
}

native=$(dpkg --print-architecture)
build_package build-package
check_packages build-package "$native"
dpkg-deb -c "$top"/build-package/zovtar_*.deb | awk '{ print "  " $6 $7 $8 }'

dpkg-query -W zovtar >/dev/null 2>&1 && fail "zovtar is installed on this machine: not a test root"
layers="$top/build-package/throwaway-root"
state="$top/build-package/throwaway-root.state"
mkdir -p "$layers"
rm -f "$state"
status=0
unshare -m --propagation private "$0" --inside "$top/build-package" "$state" "$layers" || status=$?
read -r inner inner_skipped <"$state" || { inner=0; inner_skipped=0; }
checks=$((checks + inner))
skipped=$((skipped + inner_skipped))
[ "$status" -eq 0 ] || fail "in the throwaway root"
dpkg-query -W zovtar >/dev/null 2>&1 && fail "the test installed zovtar on this machine"
ok "the host has no zovtar installed after the test"

# The same packages under a real systemd, in a booted container.
rm -f "$top/build-package/systemd.count"
"$top/tools/test-package-systemd.sh" "$top/build-package" "$top/build-package/systemd.count" ||
  fail "the packages under systemd"
read -r booted_checks <"$top/build-package/systemd.count" || booted_checks=0
checks=$((checks + booted_checks))
dpkg-query -W zovtar >/dev/null 2>&1 && fail "the booted test installed zovtar on this machine"

if [ "${1:-}" != "--native" ]; then
  "$top/tools/deps-armhf.sh"
  DEB_HOST_ARCH=armhf build_package build-package-armhf \
    --toolchain "$top/cmake/toolchains/armhf.cmake"
  check_packages build-package-armhf armhf
  work=$(mktemp -d)
  dpkg-deb -x "$top"/build-package-armhf/zovtar_*_armhf.deb "$work"
  machine=$(readelf -h "$work/usr/lib/zovtar/Zovtar" | sed -n 's/^ *Machine: *//p')
  rm -rf "$work"
  [ "$machine" = "ARM" ] || fail "the armhf package's daemon is built for $machine"
  ok "the armhf package's daemon is an ARM executable"
fi

printf '==== Debian packages: %s checks passed, %s skipped, %s s\n' "$checks" "$skipped" \
  "$(($(date +%s) - started))"
