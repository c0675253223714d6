# Shell functions of the dependency scripts (sourced): install Debian
# packages through apt-get, quietly unless it fails.
#
#     . "$top/tools/deps-lib.sh"
#     deps_install PACKAGE...
#
# As root apt-get runs directly, otherwise through sudo. A user without sudo
# is told which packages are missing and the command to run as root, and the
# script ends with status 1.

# Sets $sudo to "" (root) or "sudo"; prints what to do and exits when neither
# can install $*.
deps_privilege() {
  if [ "$(id -u)" -eq 0 ]; then
    sudo=""
  elif command -v sudo >/dev/null 2>&1; then
    sudo="sudo"
  else
    echo "missing Debian packages:$(printf ' %s' "$@")" >&2
    echo "this user cannot install them (not root, no sudo); as root, run:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends$(printf ' %s' "$@")" >&2
    exit 1
  fi
}

# Runs "$@" with its output kept aside, shown only when it fails.
deps_quiet() {
  deps_log=$(mktemp)
  if "$@" >"$deps_log" 2>&1; then
    rm -f "$deps_log"
    return 0
  fi
  deps_status=$?
  echo "failed (status $deps_status): $*" >&2
  cat "$deps_log" >&2
  rm -f "$deps_log"
  return "$deps_status"
}

# Installs the packages named (none: nothing to do).
deps_install() {
  [ "$#" -gt 0 ] || return 0
  deps_privilege "$@"
  echo "installing$(printf ' %s' "$@")"
  deps_quiet $sudo apt-get update -q
  deps_quiet $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
    --no-install-recommends "$@"
}
