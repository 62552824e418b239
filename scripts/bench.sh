#!/usr/bin/env bash
# Builds and runs the benchmark: the table goes to the terminal and to
# build/bench/table.txt, the histograms to build/bench/histogram.txt (or to
# the file of your own --histogram), and, with gnuplot installed, the
# picture to build/bench/lateness.png, all in the project's tree.
# Arguments go to tick_bench (for example --seconds 30, --profiles idle,full
# or --json; --help lists them; compare and scale run as they are); its exit
# status is this script's. It runs where you stand, so a relative path
# (--export-json after.json) is yours, as with tick_bench itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/packages.sh"
# cyclictest and stress-ng are what the benchmark measures against and
# loads with; gnuplot draws the picture.
ensure_packages "${build_packages[@]}" rt-tests stress-ng gnuplot-nox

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
mkdir -p "$out"
status=0
"$bench" "${own[@]}" "$@" | tee "$out/table.txt" || status=${PIPESTATUS[0]}
# A missed target (with --check) still leaves a picture worth a look.
[ "$status" -eq 0 ] || [ "$status" -eq 1 ] || exit "$status"
# Paths as the caller would type them: relative below where they stand.
shown() { realpath -s --relative-base="$PWD" "$1"; }
if command -v gnuplot >/dev/null; then
  title=$(head -n 2 "$out/table.txt" | grep '^tick_bench\|s a case' | tr '\n' ' ' || true)
  "$root/bench/plot_histogram.sh" --title "$title" "$histogram" "$out/lateness.png"
  echo "picture: $(shown "$out/lateness.png")" >&2
else
  echo "no picture: gnuplot is not installed (apt-get install gnuplot-nox)" >&2
fi
exit "$status"
