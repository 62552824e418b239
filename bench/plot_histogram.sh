#!/usr/bin/env bash
# Plots a tick_bench --histogram file to a PNG with gnuplot: lateness on x
# (us), deliveries per 1 us bin on a log scale, one line per case.
# usage: bench/plot_histogram.sh HISTOGRAM PNG [MAX_US]
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 HISTOGRAM PNG [MAX_US]" >&2; exit 2; }
histogram=$1 png=$2 max_us=${3:-300}
command -v gnuplot >/dev/null || { echo "gnuplot is not installed (apt-get install gnuplot-nox)" >&2; exit 1; }
read -r -a names < <(head -n 1 "$histogram" | sed 's/^# lateness in 1 us bins, one column a case://')
plots=()
for i in "${!names[@]}"; do
  plots+=("'$histogram' using 1:(\$$((i + 2)) > 0 ? \$$((i + 2)) : 1/0) with steps title '${names[$i]}'")
done
gnuplot <<GNUPLOT
set terminal pngcairo size 1200,700 noenhanced
set output '$png'
set title 'tick_bench: lateness of each delivery (1 us bins)'
set xlabel 'lateness after the due time (us)'
set ylabel 'deliveries'
set logscale y
set xrange [0:$max_us]
set key outside right top
set grid
plot $(IFS=,; echo "${plots[*]}")
GNUPLOT
