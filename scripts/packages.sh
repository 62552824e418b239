# shellcheck shell=bash
# Sourced by the project's scripts: makes sure Debian packages are present.

# What every build of the project needs: the compiler, CMake and Ninja, the
# benchmark's header-only libraries (JSON and the command line), and the
# trace libraries its --explain reads the kernel's events with, found
# through pkg-config.
# shellcheck disable=SC2034  # used by the scripts that source this
build_packages=(g++ cmake ninja-build nlohmann-json3-dev libcli11-dev
  pkg-config libtracefs-dev libtraceevent-dev)

# missing_packages PKG...: prints those of PKG that are not installed.
missing_packages() {
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" ||
      printf '%s\n' "$pkg"
  done
}

# ensure_packages PKG...: installs the missing ones through apt-get when run
# as root; otherwise prints the exact commands and returns 1. A package
# named NAME:i386 brings in the i386 architecture first.
ensure_packages() {
  local missing
  mapfile -t missing < <(missing_packages "$@")
  [ ${#missing[@]} -eq 0 ] && return 0
  local foreign=""
  case " ${missing[*]}" in
    *:i386*) dpkg --print-foreign-architectures | grep -qx i386 || foreign=1 ;;
  esac
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages; install them with:" >&2
    [ -n "$foreign" ] && echo "  sudo dpkg --add-architecture i386" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
  echo "installing ${missing[*]}" >&2
  if [ -n "$foreign" ]; then
    dpkg --add-architecture i386
    TICK_APT_UPDATED=""
  fi
  if [ -z "${TICK_APT_UPDATED:-}" ]; then
    apt-get update -q >&2 || return 1
    TICK_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
    "${missing[@]}" >&2
}
