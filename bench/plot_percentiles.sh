#!/bin/bash
# Plots a tick_bench JSON result (--export-json, or --json's stdout) as
# percentile curves in HdrHistogram's form, with gnuplot: lateness on a log
# axis against the percentile, spaced as 1/(1-p) from 50% to 99.99%, so the
# tail has the room it needs. One line per route, the floor and cyclictest
# beside them; a row of panels for each load profile, the real-time run on
# the left and the no-rt run on the right, each panel on its own range. A
# line ends at the last percentile its samples tell apart.
set -euo pipefail

usage() {
  cat <<'TEXT'
usage: plot_percentiles.sh [--title TEXT] RESULT.json PNG
  RESULT.json   a result written by tick_bench --export-json (or --json)
  PNG           the picture to write
  --title TEXT  a line under the picture's title (the result names its run)
exit status: 0 written; 1 gnuplot or jq missing, or gnuplot failed; 2 usage
error, or a file that is not a tick_bench result
TEXT
}

# shellcheck source=bench/plot_options.sh
. "$(dirname "$(readlink -f "$0")")/plot_options.sh"
parse_plot_options plot_percentiles "$@"
set -- "${plot_args[@]}"
[ $# -eq 2 ] || { usage >&2; exit 2; }
result=$1 png=$2
need_readable plot_percentiles "$result"
need_plot_tools plot_percentiles gnuplot jq
jq -e '.tool.name == "tick_bench" and .schema_version == 4 and (.cases | type) == "array"' \
  "$result" >/dev/null 2>&1 ||
  { echo "plot_percentiles: $result is not a tick_bench result of schema 4" >&2; exit 2; }

data=$(mktemp)
trap 'rm -f "$data"' EXIT
# One line a case: run, profile, route, overflows, max, the bins as
# lower_ns:count. A bin's width follows from where it starts: 100 ns below
# 1 ms, 1 us below 10 ms, 100 us beyond.
cases=$(jq -r '.cases[] | [(if .realtime then "realtime" else "no-rt" end),
    .profile, .route, .overflows, .max_us,
    (.bins | map("\(.[0]):\(.[1])") | join(","))] | @tsv' "$result")
[ -n "$cases" ] || { echo "plot_percentiles: $result holds no case" >&2; exit 2; }

# Each case's curve as a block of its own (gnuplot's index): at 400 points
# spaced evenly on the log axis, the lateness at the bin's upper edge below
# which that share of the samples lie; the last sample, at 1/(1-p) = n, at
# its exact maximum.
printf '%s\n' "$cases" | awk -F'\t' '
  function width(ns) { return ns < 1000000 ? 100 : ns < 10000000 ? 1000 : 100000 }
  {
    n = split($6, pairs, ","); total = $4
    for (i = 1; i <= n; i++) { split(pairs[i], p, ":"); edge[i] = p[1]; count[i] = p[2]; total += p[2] }
    printf "# %s/%s/%s\n", $1, $2, $3
    i = 1; seen = count[1]
    for (k = 0; k <= 400; k++) {
      x = 2 * exp(k / 400 * log(5000))
      if (x > total) break
      rank = int((1 - 1 / x) * total); if (rank < (1 - 1 / x) * total) rank++
      while (i <= n && seen < rank) { i++; seen += count[i] }
      us = (rank >= total || i > n) ? $5 : (edge[i] + width(edge[i])) / 1000
      printf "%.6g %.6g\n", x, us
    }
    if (total >= 2 && total <= 10000) printf "%.6g %.6g\n", total, $5
    printf "\n\n"
    delete edge; delete count
  }' >"$data"

names=() profiles=() runs=()
while IFS=$'\t' read -r run profile route _; do
  names+=("$run/$profile/$route")
  case " ${profiles[*]-} " in *" $profile "*) ;; *) profiles+=("$profile") ;; esac
  case " ${runs[*]-} " in *" $run "*) ;; *) runs+=("$run") ;; esac
done <<<"$cases"
# The real-time run on the left wherever both ran.
[ "${runs[*]}" != "no-rt realtime" ] || runs=(realtime no-rt)

describe() {
  case $1 in
    idle) echo 'idle' ;; half) echo 'half the CPUs busy' ;;
    full) echo 'every CPU busy' ;; over2x) echo 'twice as many busy threads as CPUs' ;;
    bursty) echo 'every CPU busy in 2 ms bursts' ;; *) echo "$1" ;;
  esac
}

# The plot clauses of one panel's cases; the floor and cyclictest drawn
# thinner, as the references the routes are read against.
panel_clauses() {
  local run=$1 profile=$2 clauses=() i r p route colour width
  for i in "${!names[@]}"; do
    IFS=/ read -r r p route <<<"${names[$i]}"
    [[ $r = "$run" && $p = "$profile" ]] || continue
    width=2.5
    case $route in
      floor) colour='#000000' width=1.5 ;; floor-deep) colour='#2e8b57' width=1.5 ;;
      cyclictest) colour='#8c8c8c' width=1.5 ;; callback) colour='#1f5fbf' ;;
      event) colour='#c0392b' ;; *) colour='#7b3294' ;;
    esac
    clauses+=("'$data' index $i using 1:2 with lines lc rgb '$colour' lw $width title '$route'")
  done
  local IFS=,
  echo "${clauses[*]}"
}

run_line=$(jq -r '"tick_bench \(.tool.version) (commit \(.tool.commit)) on \(.host.name), \(.host.kernel), \(.start_time); CPUs \(.host.cpus_allowed_list) (\(.host.cpus_allowed | length) of \(.host.cpu_count)), \(.options.seconds_per_case) s a case"' "$result")
heading="lateness by percentile: each route, the floor and cyclictest (a line ends where its samples end: n samples reach 1 - 1/n)"
while IFS= read -r line; do
  [ -z "$line" ] || heading="$heading\\n$line"
done < <(printf '%s\n%s\n' "$run_line" "$title" | tr -d "\"'\\\\" | fold -s -w 150)
[ "${runs[*]}" = realtime ] ||
  heading="$heading\\nno-rt: the run that gave up real-time scheduling, as an ordinary user runs"
lines=$(printf '%b\n' "$heading" | wc -l)
top=$((50 + 22 * lines))
rows=${#profiles[@]} cols=${#runs[@]}
height=$((325 * rows + top)) width=$((560 * cols + 120))
fraction() { awk -v px="$1" -v h="$2" 'BEGIN { printf "%.4f", px / h }'; }
{
  echo "set terminal pngcairo size $width,$height noenhanced font 'sans,10'"
  echo "set output '$(printf '%s' "$png" | sed "s/'/''/g")'"
  # The gap between rows in pixels holds the tick labels of the row above
  # and, well clear of them, the title of the panel below.
  echo "set multiplot layout $rows,$cols title \"$heading\" margins screen $(fraction 80 "$width"), screen 0.98, screen $(fraction 50 "$height"), screen $(fraction $((height - top)) "$height") spacing screen $(fraction 95 "$width"), screen $(fraction 105 "$height")"
  echo "set logscale xy; set grid; set xrange [2:10000]"
  echo "set xtics ('50%%' 2, '90%%' 10, '99%%' 100, '99.9%%' 1000, '99.99%%' 10000)"
  echo "set format y '%g'; set ylabel 'lateness (us, log scale)'"
  echo "set key inside left top vertical Left reverse samplen 2 spacing 0.9 opaque"
  for profile in "${profiles[@]}"; do
    for run in "${runs[@]}"; do
      label="real-time run"
      [ "$run" = "realtime" ] || label="no-rt run"
      [ "$profile" = "${profiles[-1]}" ] && echo "set xlabel 'percentile (spaced as 1/(1-p))'"
      echo "set title '$(describe "$profile"), $label' font 'sans:Bold,11'"
      lines_of_panel=$(panel_clauses "$run" "$profile")
      if [ -n "$lines_of_panel" ]; then
        echo "plot $lines_of_panel"
      else
        # An empty panel needs a range of its own to be drawn at all.
        echo "set label 1 'not run' at graph 0.5, 0.5 center; unset key; set yrange [1:10]; plot 1/0 notitle; unset label 1; set key; set autoscale y"
      fi
    done
  done
  echo "unset multiplot"
} | gnuplot || { echo "plot_percentiles: gnuplot failed" >&2; exit 1; }
