#!/usr/bin/env bash
# Builds and runs the benchmark: the table goes to the terminal and to
# build/bench/table.txt, the histograms to build/bench/histogram.txt, and,
# with gnuplot installed, the picture to build/bench/lateness.png.
# Arguments go to tick_bench (for example --seconds 30, --profiles idle,full
# or --json; --help lists them); its exit status is this script's.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
# cyclictest and stress-ng are what the benchmark measures against and
# loads with; gnuplot draws the picture.
ensure_packages "${build_packages[@]}" rt-tests stress-ng gnuplot-nox

cmake --preset release >/dev/null
cmake --build --preset release-all --target tick_bench >/dev/null
bench=build/release/bench/tick_bench
for arg in "$@"; do
  case $arg in --help | --version) exec "$bench" "$arg" ;; esac
done
mkdir -p build/bench
status=0
"$bench" --histogram build/bench/histogram.txt "$@" | tee build/bench/table.txt ||
  status=${PIPESTATUS[0]}
# A missed target (with --check) still leaves a picture worth a look.
[ "$status" -eq 0 ] || [ "$status" -eq 1 ] || exit "$status"
if command -v gnuplot >/dev/null; then
  title=$(head -n 2 build/bench/table.txt | grep '^tick_bench\|s a case' | tr '\n' ' ' || true)
  bench/plot_histogram.sh --title "$title" build/bench/histogram.txt build/bench/lateness.png
  echo "picture: build/bench/lateness.png" >&2
else
  echo "no picture: gnuplot is not installed (apt-get install gnuplot-nox)" >&2
fi
exit "$status"
