#!/usr/bin/env bash
# Plots a tick_bench --histogram file to a PNG with gnuplot: one panel for
# each load profile, in the order the benchmark ran them; lateness on x (us),
# deliveries per 1 us bin on a log scale. Colour tells the route, a dashed
# line the run without real-time rights.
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

# The load profiles in the order of their first column.
conditions=()
for name in "${names[@]}"; do
  IFS=/ read -r _ cond _ <<<"$name"
  case " ${conditions[*]} " in *" $cond "*) ;; *) conditions+=("$cond") ;; esac
done

describe() {
  case $1 in
    idle) echo 'idle' ;; half) echo 'half the cores busy' ;;
    full) echo 'every core busy' ;; over2x) echo 'twice as many busy threads as cores' ;;
    bursty) echo 'every core busy in 2 ms bursts' ;; *) echo "$1" ;;
  esac
}

{
  echo "set terminal pngcairo size 1100,$((260 * ${#conditions[@]} + 60)) noenhanced"
  echo "set output '$png'"
  echo "set multiplot layout ${#conditions[@]},1 title 'tick_bench: lateness of each delivery after its due time, 1 us bins'"
  echo "set logscale y; set xrange [0:$max_us]; set yrange [1:*]; set grid; set key outside right top"
  echo "set ylabel 'deliveries'"
  for cond in "${conditions[@]}"; do
    [ "$cond" = "${conditions[-1]}" ] && echo "set xlabel 'lateness (us)'"
    echo "set title '$(describe "$cond")'"
    echo "plot $(panel "$cond")"
  done
  echo "unset multiplot"
} | gnuplot
