#!/usr/bin/env bash
# Makes the packages where wine cannot be found. Run as root in a mount
# namespace of its own (unshare -m): /dev/null goes over wine there, which
# CMake would find in the system's directories even off PATH.
set -euo pipefail
cd "$(dirname "$0")/../.."
wine=$(command -v wine)
mount --bind /dev/null "$wine"
# The control: a Windows configure with tests on must now miss wine.
control=build/package/wine-control
mkdir -p build/package
if cmake --preset windows-i686 -B "$control" >"$control.log" 2>&1 ||
  ! grep -q "WINE_EXECUTABLE" "$control.log"; then
  echo "wine is still within CMake's reach (see $control.log)" >&2
  exit 1
fi
rm -rf "$control"
scripts/package.sh
