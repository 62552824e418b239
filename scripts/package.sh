#!/usr/bin/env bash
# Makes the packages in build/packages/: the .deb of this Linux machine's
# build and a ZIP for each Windows target (32-bit and 64-bit), all built in
# Release without tests. The Windows programs need only the MinGW-w64 cross
# compilers: Wine is a test tool, not needed here.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages g++ cmake ninja-build dpkg-dev g++-mingw-w64-i686 g++-mingw-w64-x86-64

out=$PWD/build/packages
mkdir -p "$out"

# package PRESET: configures a tree of its own from PRESET, builds, packs.
package() {
  local preset=$1 dir=build/package/$1
  echo "== package: $preset" >&2
  cmake --preset "$preset" -B "$dir" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$dir" >/dev/null
  cpack --config "$dir/CPackConfig.cmake" -B "$out" >/dev/null
}

package release
package windows-i686
package windows-x64
rm -rf "$out/_CPack_Packages"
ls -1 "$out"
