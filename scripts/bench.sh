#!/usr/bin/env bash
# Builds and runs the benchmark: the table goes to the terminal and to
# build/bench/table.txt, the histograms to build/bench/histogram.txt (or to
# the file of your own --histogram), the JSON result to
# build/bench/result.json (or to your own --export-json), and, with gnuplot
# and jq, the percentile picture to build/bench/lateness.png and the
# histograms' to build/bench/histogram.png, all in the project's tree.
# Arguments go to tick_bench (for example --seconds 30, --profiles idle,full
# or --json; --help lists them; compare and scale run as they are); its exit
# status is this script's. It runs where you stand, so a relative path
# (--export-json after.json) is yours, as with tick_bench itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/packages.sh"
# cyclictest and stress-ng are what the benchmark measures against and
# loads with; gnuplot (with jq) draws the pictures.
ensure_packages "${build_packages[@]}" rt-tests stress-ng gnuplot-nox jq

# The presets are the project's: build there, run here.
(cd "$root" && cmake --preset release >/dev/null &&
  cmake --build --preset release-all --target tick_bench >/dev/null)
bench=$root/build/release/bench/tick_bench
case ${1:-} in compare | scale) exec "$bench" "$@" ;; esac
# The histogram the picture is drawn from: the caller's, else the script's.
out=$root/build/bench
histogram=""
previous=""
for arg in "$@"; do
  case $arg in
    -h | --help | -V | --version) exec "$bench" "$@" ;;
    --histogram=*) histogram=${arg#--histogram=} ;;
  esac
  [ "$previous" = --histogram ] && histogram=$arg
  previous=$arg
done
own=()
if [ -z "$histogram" ] && [ "$previous" != --histogram ]; then
  histogram=$out/histogram.txt
  own=(--histogram "$histogram")
fi
# The percentile picture reads the JSON result: the caller's, if asked for.
result=$out/result.json
json=(--export-json "$result")
previous=""
for arg in "$@"; do
  case $previous,$arg in
    --export-json,*) result=$arg json=() ;;
    *,--export-json=*) result=${arg#*=} json=() ;;
  esac
  previous=$arg
done
mkdir -p "$out"
status=0
"$bench" "${own[@]}" "${json[@]}" "$@" | tee "$out/table.txt" ||
  status=${PIPESTATUS[0]}
# A missed target (with --check) still leaves pictures worth a look.
[ "$status" -eq 0 ] || [ "$status" -eq 1 ] || exit "$status"
# Paths as the caller would type them: relative below where they stand.
shown() { realpath -s --relative-base="$PWD" "$1"; }
if command -v gnuplot >/dev/null && command -v jq >/dev/null; then
  "$root/bench/plot_percentiles.sh" "$result" "$out/lateness.png"
  "$root/bench/plot_histogram.sh" "$histogram" "$out/histogram.png"
  echo "pictures: $(shown "$out/lateness.png") $(shown "$out/histogram.png")" >&2
else
  echo "no pictures: gnuplot or jq is not installed (apt-get install gnuplot-nox jq)" >&2
fi
exit "$status"
