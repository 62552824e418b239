#!/usr/bin/env bash
# Builds the Release tree (both tick counters, tick_bench and the packages'
# documents, so that cmake --install works on it) and runs the two counters
# one after the other.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${build_packages[@]}"

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
for program in callback_tick_counter event_tick_counter; do
  echo "== $program"
  "build/release/$program/$program"
done
