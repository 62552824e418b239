#!/usr/bin/env bash
# Plots a tick_bench --histogram file to a PNG with gnuplot: one panel for
# the idle cases and one for the loaded ones; lateness on x (us), deliveries
# per 1 us bin on a log scale. Colour tells the route, a dashed line the run
# without real-time rights.
# usage: bench/plot_histogram.sh HISTOGRAM PNG [MAX_US]
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 HISTOGRAM PNG [MAX_US]" >&2; exit 2; }
histogram=$1 png=$2 max_us=${3:-200}
command -v gnuplot >/dev/null || { echo "gnuplot is not installed (apt-get install gnuplot-nox)" >&2; exit 1; }
read -r -a names < <(head -n 1 "$histogram" | sed 's/^# lateness in 1 us bins, one column a case://')

# The plot clauses of the cases under one condition.
panel() {
  local condition=$1 clauses=() i name run route colour dash
  for i in "${!names[@]}"; do
    name=${names[$i]}
    IFS=/ read -r run cond route <<<"$name"
    [ "$cond" = "$condition" ] || continue
    case $route in
      floor) colour='#000000' ;; callback) colour='#1f5fbf' ;;
      event) colour='#c0392b' ;; *) colour='#999999' ;;
    esac
    dash=1; [ "$run" = "realtime" ] || dash=2
    clauses+=("'$histogram' using 1:(\$$((i + 2)) > 0 ? \$$((i + 2)) : 1/0) with steps lc rgb '$colour' dt $dash title '$run $route'")
  done
  local IFS=,
  echo "${clauses[*]}"
}

gnuplot <<GNUPLOT
set terminal pngcairo size 1100,900 noenhanced
set output '$png'
set multiplot layout 2,1 title 'tick_bench: lateness of each delivery after its due time, 1 us bins'
set logscale y
set xrange [0:$max_us]
set yrange [1:*]
set grid
set key right top
set ylabel 'deliveries'
set title 'idle'
plot $(panel idle)
set title 'every core busy'
set xlabel 'lateness (us)'
plot $(panel loaded)
unset multiplot
GNUPLOT
