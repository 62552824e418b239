#!/usr/bin/env bash
# Makes the packages in build/packages/: the .deb of this Linux machine's
# build and a ZIP for each Windows target (32-bit and 64-bit), all built in
# Release without tests. The Windows programs need only the MinGW-w64 cross
# compilers: Wine is a test tool, not needed here. Two builds of one commit
# give the same packages (SOURCE_DATE_EPOCH is the commit's time).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${build_packages[@]}" dpkg-dev g++-mingw-w64-i686 g++-mingw-w64-x86-64

out=$PWD/build/packages
mkdir -p "$out" build/package
# One packaging run at a time in a tree: a second waits for the first.
exec 9>build/package/.lock
flock 9

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH

# step LOG DESCRIPTION COMMAND...: runs the command into LOG; on failure
# shows what it printed and stops.
step() {
  local log=$1 what=$2
  shift 2
  if ! "$@" >"$log" 2>&1; then
    echo "package: $what failed; its output:" >&2
    tail -n 60 "$log" >&2
    exit 1
  fi
}

# The maintainer the packages name: TICK_PACKAGE_MAINTAINER from the
# environment, else cmake/packaging.cmake's default, never what an earlier
# configure of the tree left in its cache.
if [ -n "${TICK_PACKAGE_MAINTAINER:-}" ]; then
  maintainer=("-DTICK_PACKAGE_MAINTAINER=$TICK_PACKAGE_MAINTAINER")
else
  maintainer=(-UTICK_PACKAGE_MAINTAINER)
fi

# package NAME CONFIGURE BUILD: configures and builds through the presets,
# then packs with the package preset package-NAME.
package() {
  local name=$1 configure=$2 build=$3 log=build/package/$1.log
  echo "== package: $name" >&2
  step "$log" "configuring $name" cmake --preset "$configure" "${maintainer[@]}"
  step "$log" "building $name" cmake --build --preset "$build"
  step "$log" "packing $name" cpack --preset "package-$name" -B "$out"
}

package linux release release
package windows-i686 windows-i686-release windows-i686-release
package windows-x64 windows-x64-release windows-x64-release
rm -rf "$out/_CPack_Packages"
ls -1 "$out"
