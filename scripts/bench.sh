#!/usr/bin/env bash
# Builds and runs the benchmark: the table goes to the terminal and to
# build/bench/table.txt, the histograms to build/bench/histogram.txt, and,
# with gnuplot installed, the picture to build/bench/lateness.png.
# Arguments go to tick_bench (for example --seconds 30, or --json).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages g++ cmake ninja-build

cmake --preset release >/dev/null
cmake --build --preset release --target tick_bench >/dev/null
mkdir -p build/bench
build/release/bench/tick_bench --histogram build/bench/histogram.txt "$@" |
  tee build/bench/table.txt
if command -v gnuplot >/dev/null; then
  bench/plot_histogram.sh build/bench/histogram.txt build/bench/lateness.png
  echo "picture: build/bench/lateness.png" >&2
else
  echo "no picture: gnuplot is not installed (apt-get install gnuplot-nox)" >&2
fi
