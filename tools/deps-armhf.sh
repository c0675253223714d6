#!/bin/sh
# Installs what the armhf cross build and its tests under user-mode emulation
# need, when missing: the cross compiler, qemu-user, and the armhf builds of
# the libraries (Debian multiarch, under /usr/lib/arm-linux-gnueabihf). The
# native C compiler builds the tests' launcher (tests/CMakeLists.txt).
#
# The armhf wx development files (setup.h and the wx-config script) are only
# packaged in libwxgtk3.2-dev:armhf, whose dependencies are a whole GTK stack.
# Of that package only the wx/ folder and the links to the base libraries are
# unpacked, into $root below; the libraries themselves are libwxbase3.2-1:armhf.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tools/deps-lib.sh"
root=/opt/zovtar-armhf
triplet=arm-linux-gnueabihf
packages="cmake ninja-build pkg-config gcc g++-$triplet qemu-user wx3.2-headers
  libc6:armhf libwxbase3.2-1:armhf libtinyxml-dev:armhf libdaemon-dev:armhf libsystemd-dev:armhf
  libgtest-dev:armhf libgmock-dev:armhf"

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"
}

missing=""
for p in $packages; do
  installed "$p" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  # shellcheck disable=SC2086 # the names are words
  deps_privilege $missing
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $sudo dpkg --add-architecture armhf
  fi
  # shellcheck disable=SC2086
  deps_install $missing
fi

# The wx development files, for the version of the installed base library.
version=$(dpkg-query -W -f='${Version}' libwxbase3.2-1:armhf)
[ "$(cat "$root/version" 2>/dev/null)" = "$version" ] && exit 0
deps_privilege "libwxgtk3.2-dev:armhf (its wx/ folder, unpacked into $root)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# As root apt downloads as its own user, who cannot write to $work.
sandbox=""
[ -z "$sudo" ] && sandbox="-o APT::Sandbox::User=root"
download() {
  (cd "$work" && apt-get download -qq $sandbox "libwxgtk3.2-dev:armhf=$version")
}
download 2>/dev/null || { deps_quiet $sudo apt-get update -q && download; }
dpkg-deb -x "$work"/libwxgtk3.2-dev_*_armhf.deb "$work/deb"
lib="$root/usr/lib/$triplet"
$sudo rm -rf "$root"
$sudo mkdir -p "$lib" "$root/usr/include"
$sudo cp -R "$work/deb/usr/lib/$triplet/wx" "$lib/"
for name in libwx_baseu libwx_baseu_net libwx_baseu_xml; do
  target=$(readlink "$work/deb/usr/lib/$triplet/$name-3.2.so")
  $sudo ln -s "/usr/lib/$triplet/$target" "$lib/$name-3.2.so"
done
$sudo ln -s /usr/include/wx-3.2 "$root/usr/include/wx-3.2"
# The script's own prefix: its setup.h and links lie here, not under /usr.
config="$lib/wx/config/gtk3-unicode-3.2"
$sudo sed -i "s|\${this_prefix:-/usr}|\${this_prefix:-$root/usr}|" "$config"
grep -q "this_prefix:-$root/usr" "$config" || { echo "cannot set the prefix of $config" >&2; exit 1; }
echo "$version" | $sudo tee "$root/version" >/dev/null
