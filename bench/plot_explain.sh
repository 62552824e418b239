#!/bin/bash
# Plots the split of a tick_bench --explain run (its JSON: --json or
# --export-json) to a PNG with gnuplot: for each load profile's real-time
# cases, one bar a route (the floor, floor-deep, callback, event, and
# cyclictest where it ran), its three stages stacked (timer interrupt, wake
# to run, our code: for cyclictest its own), at p50 on the left and p99 on
# the right, and each route's own lateness as a black mark (the p99s of the
# stages need not add up to the p99 of their sum). A result whose cyclictest
# was not split (an older one) shows its untraced lateness whole. Needs
# gnuplot and jq.
set -euo pipefail

usage() {
  cat <<'TEXT'
usage: plot_explain.sh [--title TEXT] RESULT.json PNG
  RESULT.json   a result of tick_bench --explain (--json or --export-json)
  PNG           the picture to write
  --title TEXT  the run's parameters, under the picture's title
exit status: 0 written; 1 gnuplot or jq missing or failed; 2 usage error
TEXT
}

# shellcheck source=bench/plot_options.sh
. "$(dirname "$(readlink -f "$0")")/plot_options.sh"
parse_plot_options plot_explain "$@"
set -- "${plot_args[@]}"
[ $# -eq 2 ] || { usage >&2; exit 2; }
result=$1 png=$2
need_readable plot_explain "$result"
need_plot_tools plot_explain gnuplot jq
jq -e '.explain.cases | length > 0' "$result" >/dev/null 2>&1 ||
  { echo "plot_explain: $result holds no --explain split" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data=$work/all.tsv
# One row a bar: profile, name, timer, wake, ours, not split, lateness, for
# p50 then p99; an unsplit cyclictest from the cases (the untraced turns).
jq -r '
  def row($c; $q): [$c.profile, $c.route,
    $c.timer_interrupt[$q], $c.wake_to_run[$q], $c.our_code[$q], 0,
    $c.lateness[$q]];
  [.explain.cases[] | select(.run == "realtime")] as $split
  | ($split[] | (row(.; "p50_us") + row(.; "p99_us")[2:])),
    (.cases[] | select(.route == "cyclictest" and .realtime)
       | select(.profile as $p
           | [$split[] | select(.route == "cyclictest" and .profile == $p)]
           | length == 0)
       | [.profile, "cyclictest", 0, 0, 0, .p50_us, .p50_us,
          0, 0, 0, .p99_us, .p99_us])
  | @tsv' "$result" >"$data"
mapfile -t profiles < <(cut -f1 "$data" | awk '!seen[$0]++')
[ ${#profiles[@]} -gt 0 ] || { echo "plot_explain: no real-time case in $result" >&2; exit 2; }

safe() { printf '%s' "$1" | tr -d "'\"\\\\"; }
# Each profile's bars in a file of their own, so no profile leaves gaps in
# another's panel.
for i in "${!profiles[@]}"; do
  awk -F'\t' -v p="${profiles[$i]}" '$1 == p' "$data" >"$work/$i.tsv"
done
heading="tick_bench --explain: where each tick's lateness went"
[ -n "$title" ] && heading="$heading\\n$(safe "$title")"

rows=${#profiles[@]}
# The grey bar's key only where a cyclictest bar is not split.
unsplit=$(awk -F'\t' '$6 > 0' "$data" | wc -l)
{
  echo "set terminal pngcairo noenhanced size 1400,$((470 * rows + 60)) font 'Sans,11'"
  echo "set output '$(safe "$png")'"
  echo "set datafile separator tab"
  echo "set multiplot layout $rows,2 title \"$heading\""
  echo "set style data histograms"
  echo "set style histogram rowstacked"
  echo "set style fill solid 0.85 border rgb '#333333'"
  echo "set boxwidth 0.7"
  echo "set grid ytics"
  echo "set key outside below horizontal"
  echo "set ylabel 'us after the due time'"
  echo "set yrange [0:*]"
  for i in "${!profiles[@]}"; do
    p=${profiles[$i]} file=$work/$i.tsv
    for q in p50 p99; do
      base=2; [ $q = p99 ] && base=7
      t=$((base + 1)) w=$((base + 2)) o=$((base + 3)) n=$((base + 4)) l=$((base + 5))
      echo "set title '$(safe "$p"): $q of each stage'"
      echo "plot '$file' using $t:xtic(2) title 'timer interrupt' lc rgb '#4c72b0', \\"
      echo "     '' using $w title 'wake to run' lc rgb '#dd8452', \\"
      echo "     '' using $o title 'our code' lc rgb '#55a868', \\"
      [ "$unsplit" -gt 0 ] &&
        echo "     '' using $n title 'cyclictest (not split)' lc rgb '#8c8c8c', \\"
      echo "     '' using 0:$l with points pt 7 ps 1.6 lc rgb '#000000' title 'lateness $q'"
    done
  done
  echo "unset multiplot"
} | gnuplot || { echo "plot_explain: gnuplot failed" >&2; exit 1; }
