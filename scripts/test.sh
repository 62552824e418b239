#!/usr/bin/env bash
# Installs what the tests need (as root; otherwise prints the command), then
# builds with g++ and clang++ and runs every test. Fails on the first error.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages g++ clang cmake make googletest

for preset in gcc clang; do
  echo "== $preset: build"
  cmake --preset "$preset" -DBUILD_TESTING=ON
  cmake --build --preset "$preset"
  echo "== $preset: test"
  ctest --preset "$preset"
done
