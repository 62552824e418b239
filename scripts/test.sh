#!/usr/bin/env bash
# Installs what the tests need (as root; otherwise prints the commands), then
# builds and runs every test: natively with g++ (the load and valgrind tests
# included) and clang++, under ThreadSanitizer and under AddressSanitizer with
# UndefinedBehaviorSanitizer, and the Windows builds under Wine. With CI=true
# nothing is skipped: a missing tool fails.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh

linux_packages=(g++ clang libclang-rt-dev cmake make googletest valgrind)
windows_packages=(g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine64 wine32:i386)

build_and_test() {
  local preset=$1
  echo "== $preset: build"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  echo "== $preset: test"
  ctest --preset "$preset"
}

ensure_packages "${linux_packages[@]}"
build_and_test gcc
build_and_test clang
build_and_test tsan
build_and_test asan

if ensure_packages "${windows_packages[@]}"; then
  build_and_test windows-i686
  build_and_test windows-x64
  # Wine's server lingers a few seconds after its last program; end it now.
  WINEPREFIX="$PWD/build/windows-x64/wineprefix" wineserver -k 2>/dev/null || true
  WINEPREFIX="$PWD/build/windows-i686/wineprefix" wineserver -k 2>/dev/null || true
elif [ "${CI:-}" = "true" ]; then
  echo "the Windows tests need the packages above; failing, as CI never skips them" >&2
  exit 1
else
  echo "== Windows tests skipped: their packages are missing (see above)" >&2
fi
echo "== all tests passed"
