#!/usr/bin/env bash
# Builds and runs the benchmark: the table goes to the terminal and to
# build/bench/table.txt, the histograms to build/bench/histogram.txt, the
# JSON result to build/bench/result.json (or the --export-json asked for),
# and, with gnuplot and jq, the percentile picture to
# build/bench/lateness.png and the histograms' to build/bench/histogram.png.
# Arguments go to tick_bench (for example --seconds 30, --profiles idle,full
# or --json; --help lists them); its exit status is this script's.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
# cyclictest and stress-ng are what the benchmark measures against and
# loads with; gnuplot (with jq) draws the pictures.
ensure_packages "${build_packages[@]}" rt-tests stress-ng gnuplot-nox jq

cmake --preset release >/dev/null
cmake --build --preset release-all --target tick_bench >/dev/null
bench=build/release/bench/tick_bench
for arg in "$@"; do
  case $arg in --help | --version) exec "$bench" "$arg" ;; esac
done
mkdir -p build/bench
# The percentile picture reads the JSON result: the user's, if asked for.
json=(--export-json build/bench/result.json) result=build/bench/result.json previous=""
for arg in "$@"; do
  case $previous,$arg in
    --export-json,*) result=$arg json=() ;;
    *,--export-json=*) result=${arg#*=} json=() ;;
  esac
  previous=$arg
done
status=0
"$bench" --histogram build/bench/histogram.txt "${json[@]}" "$@" | tee build/bench/table.txt ||
  status=${PIPESTATUS[0]}
# A missed target (with --check) still leaves pictures worth a look.
[ "$status" -eq 0 ] || [ "$status" -eq 1 ] || exit "$status"
if command -v gnuplot >/dev/null && command -v jq >/dev/null; then
  bench/plot_percentiles.sh "$result" build/bench/lateness.png
  bench/plot_histogram.sh build/bench/histogram.txt build/bench/histogram.png
  echo "pictures: build/bench/lateness.png build/bench/histogram.png" >&2
else
  echo "no pictures: gnuplot or jq is not installed (apt-get install gnuplot-nox jq)" >&2
fi
exit "$status"
