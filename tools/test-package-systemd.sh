#!/bin/sh
# The Debian packages under a real systemd: a Debian 12 root made by
# debootstrap (cached between runs), booted with systemd-nspawn on a
# throwaway overlay of it, where the packages are installed and the unit is
# driven as an administrator drives it: start, status, stop, restart, the
# journal, a crash, a plugin's exit(0) and a Write that never returns (the
# watchdog) restarted, the status line, the examples and the
# monitor working under the unit's hardening, the exposure figure of
# systemd-analyze security, an upgrade while it runs, removal and purge. Run
# by tools/test-package.sh with the folder of the built packages; fails
# (never skips) when the root cannot be made or does not boot.
#
#     tools/test-package-systemd.sh build-package [COUNT-FILE]
#
# COUNT-FILE receives the number of checks passed.
#
# The root is cached in $ZOVTAR_TEST_ROOT_CACHE (/var/cache/zovtar-test by
# default); removing its folder makes a new one.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
limit=90

checks=0
ok() {
  checks=$((checks + 1))
  echo "ok: $*"
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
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

# The test's own folder inside the container: the packages, the plugins it
# installs, this script and what it reads back.
box=/srv/zovtar-test

# ---- inside the booted container (entered by nsenter) ---------------------
if [ "${1:-}" = "--booted" ]; then
  state=$2
  trap 'echo "$checks" >"$state"' EXIT
  export DEBIAN_FRONTEND=noninteractive
  debs=$box/debs
  home=/var/lib/zovtar
  main_pid() { systemctl show -p MainPID --value zovtar; }
  restarts() { systemctl show -p NRestarts --value zovtar; }
  active() { [ "$(systemctl is-active zovtar)" = active ]; }
  # serving PID: the service is active with a main process other than PID.
  serving() {
    active && pid=$(main_pid) && [ "$pid" != 0 ] && [ "$pid" != "$1" ] && [ -d "/proc/$pid" ]
  }
  # priority TEXT: the syslog priority of the service's last journal record
  # whose message holds TEXT.
  priority() {
    journalctl -u zovtar -o export --no-pager | awk -v text="$1" '
      /^PRIORITY=/ { p = substr($0, 10) }
      /^MESSAGE=/ && index($0, text) { found = p }
      /^$/ { p = "" }
      END { print found }'
  }
  journal_has() { journalctl -u zovtar --no-pager -o cat | grep -q "$1"; }

  dpkg -i "$debs"/zovtar_*.deb "$debs"/zovtar-dev_*.deb >$box/dpkg.log 2>&1 ||
    { cat $box/dpkg.log; fail "dpkg -i of the packages"; }
  [ "$(systemctl is-enabled zovtar)" = enabled ] || fail "the installation did not enable zovtar"
  wait_for "$limit" serving 0 || { systemctl status zovtar; fail "the installation did not start zovtar"; }
  ok "dpkg -i: zovtar enabled and started by its postinst (main process $(main_pid))"
  # From here on nothing may be written under /usr: the stamp marks the start.
  stamp=$box/usr.stamp
  touch "$stamp"
  dpkg -V zovtar zovtar-dev >$box/dpkg-V.before 2>&1 || true

  systemctl status zovtar --no-pager >$box/status.txt 2>&1 || fail "systemctl status: $?"
  grep -q 'Active: active (running)' $box/status.txt || { cat $box/status.txt; fail "status"; }
  sed 's/^/  /' $box/status.txt
  ok "systemctl status: active (running)"

  wait_for "$limit" journal_has 'Successfully started' ||
    { journalctl -u zovtar --no-pager; fail "journal: no \"Successfully started\""; }
  # The daemon's records with their syslog priorities (6 info, 4 warning,
  # 3 error).
  journalctl -u zovtar -t ulvoserver -o export --no-pager | awk '
    /^PRIORITY=/ { p = substr($0, 10) }
    /^MESSAGE=/ { m = substr($0, 9) }
    /^$/ { if (m != "") print "  priority " p ": " m; p = m = "" }'
  started_priority=$(priority 'Successfully started')
  [ "$started_priority" = 6 ] || fail "\"Successfully started\" has priority $started_priority, not 6 (info)"
  ok "journalctl -u zovtar: \"Successfully started\" at priority $started_priority (info)"

  # The home: in the state folder, the binary and the packaged plugin by link.
  [ "$(readlink "/proc/$(main_pid)/exe")" = /usr/lib/zovtar/Zovtar ] ||
    fail "the service runs $(readlink "/proc/$(main_pid)/exe")"
  [ "$(readlink "/proc/$(main_pid)/cwd")" = "$home" ] ||
    fail "the service's working directory is $(readlink "/proc/$(main_pid)/cwd"), not $home"
  wait_for "$limit" test -s "$home/core.xml" || fail "no $home/core.xml written"
  ok "the service's home is $home (core.xml there), its binary /usr/lib/zovtar/Zovtar"

  # The examples under the unit's hardening: the recorder records the
  # source's stream into the home, and the monitor shows the bus.
  for example in example_source example_recorder example_logger; do
    ln -s "/usr/lib/zovtar/examples/$example.so" "$home/plugins/$example.so"
  done
  before=$(main_pid)
  systemctl restart zovtar || fail "systemctl restart"
  wait_for "$limit" serving "$before" || fail "systemctl restart: no new main process"
  ok "systemctl restart: main process $before replaced by $(main_pid)"
  recording="$home/recording.ts"
  recorded() { [ -f "$recording" ] && [ "$(stat -c %s "$recording")" -ge 131600 ]; }
  wait_for "$limit" recorded ||
    { journalctl -u zovtar --no-pager | tail -n 30; fail "no recording grew in $recording"; }
  ok "the example recorder records into $recording ($(stat -c %s "$recording") bytes)"
  [ -S /run/zovtar-monitor.sock ] || fail "no monitor socket /run/zovtar-monitor.sock"
  timeout 20 zovtar-monitor >$box/monitor.txt 2>&1 || true
  grep -q ' stream ' $box/monitor.txt ||
    { cat $box/monitor.txt; fail "zovtar-monitor showed no stream line"; }
  ok "zovtar-monitor through /run/zovtar-monitor.sock: $(grep -m 1 ' stream ' $box/monitor.txt)"

  # A crash is restarted.
  before=$(main_pid)
  count=$(restarts)
  kill -SEGV "$before"
  wait_for "$limit" serving "$before" || { systemctl status zovtar --no-pager; fail "SIGSEGV: not restarted"; }
  [ "$(restarts)" -gt "$count" ] || fail "SIGSEGV: NRestarts did not grow"
  ok "kill -SEGV $before: restarted by systemd as $(main_pid) (NRestarts $(restarts))"

  # A plugin that ends the process with exit(0) is restarted too.
  # A site plugin, a file of the state folder, not of the test's own.
  cp $box/exit_plugin.so "$home/plugins/exit_plugin.so"
  before=$(main_pid)
  systemctl restart zovtar || fail "systemctl restart with the exiting plugin"
  wait_for "$limit" serving "$before" || fail "restart with the exiting plugin"
  journalctl -u zovtar --no-pager -o cat | grep 'refused: ' &&
    fail "a plugin was refused"
  before=$(main_pid)
  count=$(restarts)
  touch "$home/exit-now"
  wait_for "$limit" serving "$before" || { systemctl status zovtar --no-pager; fail "exit(0): not restarted"; }
  [ "$(restarts)" -gt "$count" ] || fail "exit(0): NRestarts did not grow"
  # systemd's record of a main process that ended with status 0 unasked,
  # then the restart that Restart=on-failure would not make.
  journalctl -u zovtar --no-pager -o cat | grep -A 1 'Deactivated successfully' |
    grep -q 'Scheduled restart job' || fail "the journal does not show the exit with status 0"
  rm -f "$home/plugins/exit_plugin.so"
  ok "a plugin's exit(0) ended $before with status 0: restarted as $(main_pid)"

  # The watchdog: a Write that never returns withholds the keep-alives; systemd
  # kills the service and starts it again, after the record naming the plugin.
  cp $box/hang_plugin.so "$home/plugins/hang_plugin.so"
  before=$(main_pid)
  systemctl restart zovtar || fail "systemctl restart with the hanging plugin"
  wait_for "$limit" serving "$before" || fail "restart with the hanging plugin"
  status_line() {
    case "$(systemctl show -p StatusText --value zovtar)" in
      "plugins: "*" loaded, "*" refused; "*"; throttling off") return 0 ;;
    esac
    return 1
  }
  wait_for "$limit" status_line ||
    fail "the service's status line is \"$(systemctl show -p StatusText --value zovtar)\""
  ok "systemctl show -p StatusText: $(systemctl show -p StatusText --value zovtar)"
  [ "$(systemctl show -p WatchdogUSec --value zovtar)" != 0 ] || fail "no watchdog in the unit"
  before=$(main_pid)
  count=$(restarts)
  since=$(date '+%Y-%m-%d %H:%M:%S')
  touch "$home/hang-now"
  wait_for 120 serving "$before" ||
    { systemctl status zovtar --no-pager; fail "hanging Write: not restarted"; }
  [ "$(restarts)" -gt "$count" ] || fail "hanging Write: NRestarts did not grow"
  journalctl -u zovtar --since "$since" --no-pager -o cat >$box/watchdog.txt
  held=$(grep -n 'plugin hang_plugin.so Write has held the delivery thread' $box/watchdog.txt |
    head -n 1 | cut -d: -f1)
  killed=$(grep -n 'Watchdog timeout' $box/watchdog.txt | head -n 1 | cut -d: -f1)
  [ -n "$held" ] || { cat $box/watchdog.txt; fail "no record naming the hanging plugin"; }
  [ -n "$killed" ] || { cat $box/watchdog.txt; fail "systemd logged no watchdog timeout"; }
  [ "$held" -lt "$killed" ] ||
    { cat $box/watchdog.txt; fail "the watchdog timeout came before the record naming the plugin"; }
  grep 'hang_plugin.so\|Watchdog\|Scheduled restart' $box/watchdog.txt | sed 's/^/  /'
  rm -f "$home/plugins/hang_plugin.so"
  ok "a Write that never returns: the record named hang_plugin.so, systemd's watchdog ended $before, restarted as $(main_pid)"

  # Stop and start.
  systemctl stop zovtar || fail "systemctl stop"
  [ "$(systemctl is-active zovtar)" = inactive ] ||
    { journalctl -u zovtar --no-pager | tail -n 30; fail "stop: $(systemctl is-active zovtar)"; }
  [ ! -e /run/ulvoserver.pid ] || fail "stop left /run/ulvoserver.pid"
  journal_has 'Done' || fail "stop: no \"Done\" in the journal"
  ok "systemctl stop: inactive, pid file gone, \"Done\" at priority $(priority Done)"
  systemctl start zovtar || fail "systemctl start"
  wait_for "$limit" serving 0 || fail "systemctl start: not serving"
  ok "systemctl start: active, main process $(main_pid)"

  # The tuner drop-in the package carries.
  mkdir -p /etc/systemd/system/zovtar.service.d
  cp /usr/share/doc/zovtar/examples/tuner.conf /etc/systemd/system/zovtar.service.d/
  systemctl daemon-reload
  before=$(main_pid)
  systemctl restart zovtar || fail "restart with the tuner drop-in"
  wait_for "$limit" serving "$before" || fail "the tuner drop-in: not serving"
  [ "$(systemctl show -p PrivateDevices --value zovtar)" = no ] || fail "the drop-in was not read"
  rm -r /etc/systemd/system/zovtar.service.d
  systemctl daemon-reload
  systemctl restart zovtar
  wait_for "$limit" serving 0 || fail "restart without the drop-in"
  ok "the tuner drop-in opens the devices (PrivateDevices=no) and the service runs with it"

  # The exposure figure.
  systemd-analyze security --no-pager zovtar.service >$box/security.txt 2>&1 ||
    { cat $box/security.txt; fail "systemd-analyze security"; }
  exposure=$(sed -n 's/.*Overall exposure level for zovtar.service: *\([0-9.]*\).*/\1/p' \
    $box/security.txt)
  [ -n "$exposure" ] || { cat $box/security.txt; fail "no exposure figure"; }
  grep '✗' $box/security.txt | sed 's/^/  /'
  awk -v e="$exposure" 'BEGIN { exit !(e <= 5.0) }' || fail "exposure $exposure is above 5.0"
  ok "systemd-analyze security zovtar.service: exposure $exposure (at most 5.0)"

  # Nothing under /usr written by all these runs.
  dpkg -V zovtar zovtar-dev >$box/dpkg-V.after 2>&1 || true
  changed=$(find /usr -xdev \( -newer "$stamp" -o -cnewer "$stamp" \) -print | head -n 20)
  [ -z "$changed" ] || fail "written under /usr while the service ran: $changed"
  [ ! -s $box/dpkg-V.after ] || { cat $box/dpkg-V.after; fail "dpkg -V finds changed files"; }
  ok "nothing under /usr changed by the runs (dpkg -V clean, no file newer than the start)"

  # An upgrade while it runs restarts it with the new binary.
  before=$(main_pid)
  dpkg -i "$debs"/upgrade/zovtar_*.deb >>$box/dpkg.log 2>&1 || { cat $box/dpkg.log; fail "upgrade"; }
  wait_for "$limit" serving "$before" || fail "the upgrade did not restart the service"
  pid=$(main_pid)
  [ "$(readlink "/proc/$pid/exe")" = /usr/lib/zovtar/Zovtar ] ||
    fail "after the upgrade the service runs $(readlink "/proc/$pid/exe")"
  [ "$(stat -L -c %i "/proc/$pid/exe")" = "$(stat -c %i /usr/lib/zovtar/Zovtar)" ] ||
    fail "after the upgrade the service does not run the installed binary"
  tail -c 64 "/proc/$pid/exe" | grep -q 'zovtar upgrade test' ||
    fail "after the upgrade the service runs the old binary"
  ok "upgrade to $(dpkg-query -W -f='${Version}' zovtar) while running: $before replaced by $pid, the new binary"

  # Remove stops it and keeps the state; purge removes the state.
  pid=$(main_pid)
  dpkg -r zovtar-dev zovtar >>$box/dpkg.log 2>&1 || { cat $box/dpkg.log; fail "dpkg -r"; }
  wait_for "$limit" sh -c "[ ! -d /proc/$pid ]" || fail "the removal left the daemon $pid running"
  [ "$(systemctl is-active zovtar)" != active ] || fail "the removal left zovtar active"
  [ -f "$home/core.xml" ] || fail "the removal took $home/core.xml"
  ok "dpkg -r: the service stopped ($pid gone), $home/core.xml kept"
  dpkg -P zovtar-dev zovtar >>$box/dpkg.log 2>&1 || { cat $box/dpkg.log; fail "dpkg -P"; }
  [ ! -e "$home" ] || fail "purge left $home: $(ls -A "$home")"
  [ ! -e /etc/systemd/system/multi-user.target.wants/zovtar.service ] ||
    fail "purge left the unit enabled"
  ok "dpkg -P: $home and the enablement gone"
  exit 0
fi

# ---- in a private mount namespace: the overlay of the root, booted ------
# The cached root stays as debootstrap made it: the container writes into an
# overlay in RUN. This script's --booted part runs in it through nsenter.
if [ "${1:-}" = "--boot-inside" ]; then
  run=$2
  root=$3
  mkdir "$run/upper" "$run/work" "$run/merged"
  mount -t overlay overlay -o "lowerdir=$root,upperdir=$run/upper,workdir=$run/work" "$run/merged"
  mkdir -p "$run/merged$box"
  cp -R "$run/debs" "$run/merged$box/debs"
  cp "$run/exit_plugin.so" "$run/hang_plugin.so" "$0" "$run/merged$box/"
  # A network of its own (loopback alone): nothing of the container meets
  # the host's or another test's abstract sockets; the packages install
  # from the root's own files.
  systemd-nspawn -q -D "$run/merged" -b --register=no --keep-unit --private-network \
    --console=passive >"$run/console.log" 2>&1 &
  nspawn=$!
  leader=""
  find_leader() {
    leader=$(cat "/proc/$nspawn/task/$nspawn/children" 2>/dev/null | awk '{ print $1 }')
    [ -n "$leader" ] && [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ]
  }
  inside() {
    nsenter -t "$leader" -m -u -i -n -p env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$box" \
      LANG=C.UTF-8 "$@"
  }
  booted() {
    state=$(inside systemctl is-system-running 2>/dev/null) || true
    [ "$state" = running ] || [ "$state" = degraded ]
  }
  stop_container() {
    [ -z "$nspawn" ] || { kill -TERM "$nspawn" 2>/dev/null; wait "$nspawn" 2>/dev/null || true; }
    nspawn=""
  }
  trap 'stop_container' EXIT
  wait_for "$limit" find_leader || { cat "$run/console.log"; fail "systemd-nspawn started no systemd"; }
  wait_for "$limit" booted ||
    { cat "$run/console.log"; inside systemctl --failed --no-pager || true; fail "the container did not boot"; }
  ok "booted the root with systemd-nspawn (systemd $(inside systemctl --version | awk 'NR == 1 { print $2 }'))"
  status=0
  inside sh "$box/$(basename "$0")" --booted "$box/state" || status=$?
  cp "$run/merged$box/state" "$run/state" 2>/dev/null || true
  cp "$run/merged$box/security.txt" "$run/../systemd-analyze-security.txt" 2>/dev/null || true
  read -r inner <"$run/state" 2>/dev/null || inner=0
  echo $((checks + inner)) >"$run/state"
  stop_container
  exit "$status"
fi

# ---- outside: the cached root, the packages, the boot ---------------------
debs=$(cd "$1" && pwd)
cache=${ZOVTAR_TEST_ROOT_CACHE:-/var/cache/zovtar-test}
root="$cache/bookworm-systemd"
# What the root holds: systemd and the daemon's libraries, so that the
# packages install without a network. A change here makes a new root.
include="systemd,systemd-sysv,dbus,libwxbase3.2-1,libtinyxml2.6.2v5,libdaemon0,libstdc++6"
for tool in debootstrap systemd-nspawn nsenter; do
  command -v "$tool" >/dev/null || fail "$tool is missing (packages debootstrap, systemd-container)"
done
mkdir -p "$cache"
# The root is made under an exclusive lock and booted under a shared one, so
# that a run that has to make it anew never pulls it from under another's
# container.
(
  flock 9
  if [ "$(cat "$root/.zovtar-root" 2>/dev/null)" != "$include" ]; then
    rm -rf "$root" "$root.new"
    echo "making the Debian 12 root with systemd in $root (debootstrap)"
    debootstrap --variant=minbase --include="$include" bookworm "$root.new" \
      >"$cache/debootstrap.log" 2>&1 || { tail -n 20 "$cache/debootstrap.log"; exit 1; }
    echo zovtar-test >"$root.new/etc/hostname"
    systemd-machine-id-setup --root="$root.new" >/dev/null
    echo "$include" >"$root.new/.zovtar-root"
    mv "$root.new" "$root"
  fi
) 9>"$cache/.lock" || fail "debootstrap could not make the root in $root"
ok "Debian 12 root with systemd: $root"

# The packages of this build, an upgrade of the daemon's package (its version
# one step up, its binary marked so that the running one can be told apart),
# and a plugin that ends the process with exit(0) when told to.
run=$(mktemp -d "$debs/systemd-root.XXXXXX")
trap 'rm -rf "$run"' EXIT
mkdir -p "$run/debs/upgrade"
cp "$debs"/zovtar_*_"$(dpkg --print-architecture)".deb "$debs"/zovtar-dev_*_all.deb "$run/debs/"
tree="$run/upgrade-tree"
dpkg-deb -R "$run"/debs/zovtar_*.deb "$tree"
printf 'zovtar upgrade test\n' >>"$tree/usr/lib/zovtar/Zovtar"
version=$(sed -n 's/^Version: //p' "$tree/DEBIAN/control")
sed -i "s/^Version: .*/Version: $version+1/" "$tree/DEBIAN/control"
(cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | xargs -0 md5sum) \
  >"$run/md5sums" && mv "$run/md5sums" "$tree/DEBIAN/md5sums"
dpkg-deb --root-owner-group -b "$tree" "$run/debs/upgrade/" >/dev/null || fail "the upgrade package"
rm -rf "$tree"
cat >"$run/exit_plugin.c" <<'EOF'
/* Ends the process with exit(0) once the file "exit-now" appears in the
 * working directory (the core's home): what a faulty plugin may do. */
#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "plugin/zovtar_plugin.h"

static void* watch(void* arg) {
    const struct timespec pause = {0, 50000000};
    (void)arg;
    while (access("exit-now", F_OK) != 0) nanosleep(&pause, NULL);
    unlink("exit-now");
    exit(0);
}

ZOVTAR_REQUIRE_ENTRIES(Load, Unload, Open, Close, IOCTL);
ZOVTAR_ENTRY(Load) {
    (void)request;
    ((PluginDescriptor*)reply)->id = 0x00770e01u;
    return 0;
}
ZOVTAR_ENTRY(Open) {
    pthread_t thread;
    (void)request;
    (void)reply;
    return pthread_create(&thread, NULL, watch, NULL) == 0 ? pthread_detach(thread) : 1;
}
ZOVTAR_ENTRY(Close) { (void)request; (void)reply; return 0; }
ZOVTAR_ENTRY(Unload) { (void)request; (void)reply; return 0; }
ZOVTAR_ENTRY(IOCTL) { (void)request; (void)reply; return 0; }
EOF
cc -shared -fPIC -fvisibility=hidden -Wall -Wextra -Werror -Wl,--no-undefined -pthread \
  -I"$top/include" "$run/exit_plugin.c" -o "$run/exit_plugin.so" || fail "the exiting plugin"
cat >"$run/hang_plugin.c" <<'EOF'
/* Posts one event to its own Write once the file "hang-now" appears in the
 * working directory (the core's home), and that Write never returns: a
 * plugin that holds the delivery thread for good. The file is removed
 * first, so the service started again runs on. */
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "plugin/zovtar_plugin.h"

#define HANG_ID 0x00770e02u
static PostEventFunction g_post;
static pthread_t g_thread;
static int g_started;
static volatile int g_closing; /* Close ends the watch: no thread may outlive the library */

static void* watch(void* arg) {
    const struct timespec pause = {0, 50000000};
    PluginEvent event;
    EventResult result;
    (void)arg;
    memset(&event, 0, sizeof event);
    memset(&result, 0, sizeof result);
    while (access("hang-now", F_OK) != 0) {
        if (g_closing) return NULL;
        nanosleep(&pause, NULL);
    }
    unlink("hang-now");
    event.size = sizeof event;
    event.version = PLUGIN_EVENT_VERSION;
    event.source = HANG_ID;
    event.categories = 0x001u;
    event.code = 0x1u;
    zovtar_log(LOG_NOTICE, "posting the event whose Write never returns");
    g_post(&event, &result);
    return NULL;
}

ZOVTAR_REQUIRE_ENTRIES(Load, Unload, Open, Close, Write);
ZOVTAR_ENTRY(Load) {
    PluginDescriptor* d = (PluginDescriptor*)reply;
    g_post = ((const HostDescriptor*)request)->postEvent;
    d->id = HANG_ID;
    d->categoryMasks[0] = zovtar_delivery_pattern(0x1u);
    d->writeEvents = 1;
    return 0;
}
ZOVTAR_ENTRY(Open) {
    (void)request;
    (void)reply;
    g_started = pthread_create(&g_thread, NULL, watch, NULL) == 0;
    return g_started ? 0 : 1;
}
ZOVTAR_ENTRY(Write) {
    (void)request;
    (void)reply;
    for (;;) pause();
}
ZOVTAR_ENTRY(Close) {
    (void)request;
    (void)reply;
    g_closing = 1;
    if (g_started) pthread_join(g_thread, NULL);
    return 0;
}
ZOVTAR_ENTRY(Unload) { (void)request; (void)reply; return 0; }
EOF
cc -shared -fPIC -fvisibility=hidden -Wall -Wextra -Werror -Wl,--no-undefined -pthread \
  -I"$top/include" "$run/hang_plugin.c" -o "$run/hang_plugin.so" || fail "the hanging plugin"

status=0
flock -s "$cache/.lock" unshare -m --propagation private "$0" --boot-inside "$run" "$root" ||
  status=$?
read -r inner <"$run/state" 2>/dev/null || inner=0
echo $((checks + inner)) >"${2:-/dev/null}"
[ "$status" -eq 0 ] || fail "under systemd in the booted container"
