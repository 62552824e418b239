#!/bin/bash
# Plots a tick_bench --histogram file (cyclictest -h's layout) to a PNG with
# gnuplot: one panel for each load profile, in the order the benchmark ran
# them, each with its own range, so one bad case widens only its own panel;
# lateness on a log x axis (us), deliveries per 1 us bin on a log y axis.
# Colour tells the route, a dashed line the no-rt run; each panel's title
# says how many deliveries lie beyond the histogram, and where the worst was.
set -euo pipefail

usage() {
  cat <<'TEXT'
usage: plot_histogram.sh [--title TEXT] HISTOGRAM PNG
  HISTOGRAM     a file written by tick_bench --histogram
  PNG           the picture to write
  --title TEXT  the run's parameters, under the picture's title
exit status: 0 written; 1 gnuplot missing or failed; 2 usage error
TEXT
}

title=""
while [ $# -gt 0 ]; do
  case $1 in
    --help) usage; exit 0 ;;
    --title)
      [ $# -ge 2 ] || { echo "plot_histogram: --title needs a text" >&2; exit 2; }
      title=$2; shift 2 ;;
    --title=*) title=${1#--title=}; shift ;;
    --) shift; break ;;
    -*) echo "plot_histogram: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || { usage >&2; exit 2; }
histogram=$1 png=$2
[ -r "$histogram" ] || { echo "plot_histogram: cannot read $histogram" >&2; exit 2; }
command -v gnuplot >/dev/null ||
  { echo "plot_histogram: gnuplot is not installed (apt-get install gnuplot-nox)" >&2; exit 1; }
header='# tick_bench lateness in 1 us bins, one column a case:'
first_line=$(head -n 1 "$histogram")
case $first_line in
  "$header"*) ;;
  *) echo "plot_histogram: $histogram was not written by tick_bench --histogram" >&2; exit 2 ;;
esac
read -r -a names <<<"${first_line#"$header"}"
[ ${#names[@]} -gt 0 ] || { echo "plot_histogram: no cases in $histogram" >&2; exit 2; }

# The load profiles in the order of their first column.
conditions=()
for name in "${names[@]}"; do
  IFS=/ read -r _ cond _ <<<"$name"
  case " ${conditions[*]} " in *" $cond "*) ;; *) conditions+=("$cond") ;; esac
done

# Facts of one profile's columns: the first and last bin any of them used, the
# deliveries past the histogram (its overflows) and the worst lateness.
facts() {
  awk -v cond="$1" -v names="${names[*]}" '
    BEGIN { n = split(names, col, " ");
            for (i = 1; i <= n; i++) { split(col[i], p, "/"); mine[i] = (p[2] == cond) } }
    /^# Max Latencies:/ { for (i = 4; i <= NF; i++) if (mine[i - 3] && $i + 0 > worst) worst = $i + 0; next }
    /^# Histogram Overflows:/ { for (i = 4; i <= NF; i++) if (mine[i - 3]) over += $i; next }
    /^#/ { next }
    { for (i = 2; i <= NF; i++) if (mine[i - 1] && $i + 0 > 0) { last = $1 + 0; if (first == "") first = $1 + 0 } }
    END { printf "%d %d %d %d\n", first + 0, last, over, worst }' "$histogram"
}

# The right end of a panel's axis: the next of 10, 20, 50, 100, ... past
# the last bin in use.
axis_end() {
  local end=10
  while [ "$end" -le "$1" ]; do
    case $end in 1*) end=$((end * 2)) ;; 2*) end=$((end * 5 / 2)) ;; *) end=$((end * 2)) ;; esac
  done
  echo "$end"
}

# The left end of a panel's axis: the last of 0.5, 1, 2, 5, 10, ... at or
# before the first bin in use.
axis_start() {
  local start=1 next=2
  [ "$1" -ge 1 ] || { echo 0.5; return; }
  while [ "$next" -le "$1" ]; do
    start=$next
    case $next in 1*) next=$((next * 2)) ;; 2*) next=$((next * 5 / 2)) ;; *) next=$((next * 2)) ;; esac
  done
  echo "$start"
}

# The plot clauses of one profile's columns, each with its own legend
# entry. x is the bin's centre, so the 0 us bin has a place on a log axis;
# an empty bin is drawn below the axis, so a lone bin still shows as a step.
panel() {
  local condition=$1 clauses=() i name run route colour dash label
  for i in "${!names[@]}"; do
    name=${names[$i]}
    IFS=/ read -r run cond route <<<"$name"
    [ "$cond" = "$condition" ] || continue
    case $route in
      floor) colour='#000000' ;; callback) colour='#1f5fbf' ;;
      event) colour='#c0392b' ;; floor-deep) colour='#2e8b57' ;;
      *) colour='#8c8c8c' ;;
    esac
    dash=1 label="real-time $route"
    [ "$run" = "realtime" ] || { dash=2; label="no-rt $route"; }
    clauses+=("'$histogram' using (\$1 + 0.5):(\$$((i + 2)) > 0 ? \$$((i + 2)) : 0.5) with steps lc rgb '$colour' dt $dash lw 1.5 title '$label'")
  done
  local IFS=,
  echo "${clauses[*]}"
}

describe() {
  case $1 in
    idle) echo 'idle' ;; half) echo 'half the CPUs busy' ;;
    full) echo 'every CPU busy' ;; over2x) echo 'twice as many busy threads as CPUs' ;;
    bursty) echo 'every CPU busy in 2 ms bursts' ;; *) echo "$1" ;;
  esac
}

# Title lines short enough for the picture's width; quotes made harmless.
heading="tick_bench: lateness of each delivery after its due time (1 us bins)"
if [ -n "$title" ]; then
  while IFS= read -r line; do heading="$heading\\n$line"; done < <(printf '%s\n' "$title" | tr -d "\"'\\\\" | fold -s -w 100)
fi
case " ${names[*]}" in
  *" no-rt/"*) heading="$heading\\ndashed: the no-rt run, which gave up real-time scheduling as an ordinary user runs" ;;
esac
lines=$(printf '%b\n' "$heading" | wc -l)
top=$((40 + 22 * lines))
height=$((260 * ${#conditions[@]} + top))
fraction() { awk -v px="$1" -v h="$height" 'BEGIN { printf "%.4f", px / h }'; }
{
  echo "set terminal pngcairo size 1200,$height noenhanced font 'sans,10'"
  echo "set output '$png'"
  # Margins and the gaps between panels in pixels, so a panel's title never
  # meets the tick labels of the one above, however many panels there are.
  echo "set multiplot layout ${#conditions[@]},1 title \"$heading\" margins screen 0.08, screen 0.80, screen $(fraction 50), screen $(awk -v t="$top" -v h="$height" 'BEGIN { printf "%.4f", 1 - t / h }') spacing screen 0, screen $(fraction 60)"
  echo "set logscale xy; set yrange [0.8:*]; set grid"
  echo "set key outside right top vertical Left reverse samplen 3"
  echo "set ylabel 'deliveries per bin'"
  echo "set format x '%g'"
  for cond in "${conditions[@]}"; do
    read -r first last over worst < <(facts "$cond")
    note="worst ${worst} us"
    [ "$over" -eq 0 ] || note="$over past the histogram, $note"
    [ "$cond" = "${conditions[-1]}" ] && echo "set xlabel 'lateness (us, log scale)'"
    echo "set xrange [$(axis_start "$first"):$(axis_end "$last")]"
    echo "set title '$(describe "$cond"): $note'"
    echo "plot $(panel "$cond")"
  done
  echo "unset multiplot"
} | gnuplot || { echo "plot_histogram: gnuplot failed" >&2; exit 1; }
