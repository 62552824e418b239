#!/bin/bash
# Plots lateness histograms in cyclictest -h's layout to a PNG with gnuplot:
# files written by tick_bench --histogram, by cyclictest -h (its stdout or
# --histfile), or both, one picture. A tick_bench file gives one panel for
# each load profile, in the order the benchmark ran them; a cyclictest file
# one panel of its own. Each panel has its own range, so one bad case widens
# only its own panel; lateness on a log x axis (us), samples per 1 us bin
# on a log y axis. Colour tells the route, a dashed line the no-rt run;
# each panel's title says how many samples lie past the histogram, and
# where the worst was.
set -euo pipefail

usage() {
  cat <<'TEXT'
usage: plot_histogram.sh [--title TEXT] HISTOGRAM... PNG
  HISTOGRAM     a file written by tick_bench --histogram or cyclictest -h
  PNG           the picture to write
  --title TEXT  a line under the picture's title (a tick_bench file names
                its run itself)
exit status: 0 written; 1 gnuplot missing or failed; 2 usage error
TEXT
}

# shellcheck source=bench/plot_options.sh
. "$(dirname "$(readlink -f "$0")")/plot_options.sh"
parse_plot_options plot_histogram "$@"
set -- "${plot_args[@]}"
[ $# -ge 2 ] || { usage >&2; exit 2; }
files=("${@:1:$#-1}") png=${!#}
need_plot_tools plot_histogram gnuplot

# Every column of every file: its file, its place among the file's columns
# (1 for the first after the bin), the panel it goes to and its name.
col_file=() col_index=() col_panel=() col_name=()
panels=() runs=()
add_panel() { case " ${panels[*]-} " in *" $1 "*) ;; *) panels+=("$1") ;; esac; }
for file in "${files[@]}"; do
  need_readable plot_histogram "$file"
  if ! grep -q '^# Histogram$' "$file" || ! grep -q '^# Total:' "$file"; then
    echo "plot_histogram: $file is not a histogram of cyclictest -h's layout (no '# Histogram' and '# Total:' lines)" >&2
    exit 2
  fi
  first=$(head -n 1 "$file")
  columns=$(sed -n 's/^# Columns: *//p' "$file" | head -n 1)
  if [ "${first#\# tick_bench }" != "$first" ] && [ -n "$columns" ]; then
    run=${first#\# }
    runs+=("${run%%: lateness*}")
    read -r -a names <<<"$columns"
    for i in "${!names[@]}"; do
      IFS=/ read -r _ cond _ <<<"${names[$i]}"
      col_file+=("$file") col_index+=($((i + 1))) col_panel+=("$cond") col_name+=("${names[$i]}")
      add_panel "$cond"
    done
  else
    # cyclictest names its columns by thread, in the order it started them.
    count=$(awk '/^[0-9]+ / { print NF - 1; exit }' "$file")
    [ -n "$count" ] || { echo "plot_histogram: no bins in $file" >&2; exit 2; }
    panel="cyclictest:$(basename "$file" | tr -c 'A-Za-z0-9._\n-' '_')"
    for ((i = 1; i <= count; i++)); do
      col_file+=("$file") col_index+=("$i") col_panel+=("$panel") col_name+=("cyclictest/thread $((i - 1))")
    done
    add_panel "$panel"
  fi
done

# Facts of one panel's columns: the first and last bin any of them used, the
# samples past the histogram (its overflows) and the worst lateness.
facts() {
  local panel=$1 i first="" last=0 over=0 worst=0 f l o w
  for i in "${!col_panel[@]}"; do
    [ "${col_panel[$i]}" = "$panel" ] || continue
    read -r f l o w < <(awk -v c="${col_index[$i]}" '
      /^# Max Latencies:/ { worst = $(c + 3) + 0; next }
      /^# Histogram Overflows:/ { over = $(c + 3) + 0; next }
      /^#/ || NF == 0 { next }
      $(c + 1) + 0 > 0 { last = $1 + 0; if (first == "") first = $1 + 0 }
      END { printf "%s %d %d %d\n", first == "" ? "-" : first, last, over, worst }' "${col_file[$i]}")
    [ "$f" = "-" ] || { [ -n "$first" ] && [ "$first" -le "$f" ]; } || first=$f
    [ "$l" -le "$last" ] || last=$l
    over=$((over + o))
    [ "$w" -le "$worst" ] || worst=$w
  done
  echo "${first:-0} $last $over $worst"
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

# A file's name as a gnuplot string: quotes and backslashes escaped.
quoted() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/''/g")"; }

# The plot clauses of one panel's columns, each with its own legend entry.
# x is the bin's centre, so the 0 us bin has a place on a log axis; an
# empty bin is drawn below the axis, so a lone bin still shows as a step.
panel_clauses() {
  local panel=$1 clauses=() i run route colour dash label c thread=0
  for i in "${!col_panel[@]}"; do
    [ "${col_panel[$i]}" = "$panel" ] || continue
    IFS=/ read -r run _ route <<<"${col_name[$i]}"
    dash=1
    case ${col_name[$i]} in
      cyclictest/*)
        colour=$(echo '#8c8c8c #7b3294 #e08214 #1b9e77' | cut -d' ' -f$((thread % 4 + 1)))
        thread=$((thread + 1)) label="${col_name[$i]}" ;;
      *)
        case $route in
          floor) colour='#000000' ;; callback) colour='#1f5fbf' ;;
          event) colour='#c0392b' ;; floor-deep) colour='#2e8b57' ;;
          *) colour='#8c8c8c' ;;
        esac
        label="real-time $route"
        [ "$run" = "realtime" ] || { dash=2; label="no-rt $route"; } ;;
    esac
    c=$((col_index[i] + 1))
    clauses+=("$(quoted "${col_file[$i]}") using (\$1 + 0.5):(\$$c > 0 ? \$$c : 0.5) with steps lc rgb '$colour' dt $dash lw 1.5 title '$label'")
  done
  local IFS=,
  echo "${clauses[*]}"
}

describe() {
  case $1 in
    idle) echo 'idle' ;; half) echo 'half the CPUs busy' ;;
    full) echo 'every CPU busy' ;; over2x) echo 'twice as many busy threads as CPUs' ;;
    bursty) echo 'every CPU busy in 2 ms bursts' ;;
    cyclictest:*) echo "cyclictest -h file ${1#cyclictest:}" ;;
    *) echo "$1" ;;
  esac
}

# Title lines short enough for the picture's width; quotes made harmless.
heading="lateness of each wake after its due time (1 us bins)"
[ ${#runs[@]} -eq 0 ] || heading="tick_bench: $heading"
extra=$(printf '%s\n' "${runs[@]+"${runs[@]}"}" "$title")
while IFS= read -r line; do
  [ -z "$line" ] || heading="$heading\\n$line"
done < <(printf '%s\n' "$extra" | tr -d "\"'\\\\" | fold -s -w 110)
case " ${col_name[*]}" in
  *" no-rt/"*) heading="$heading\\ndashed: the no-rt run, which gave up real-time scheduling as an ordinary user runs" ;;
esac
lines=$(printf '%b\n' "$heading" | wc -l)
top=$((40 + 22 * lines))
height=$((305 * ${#panels[@]} + top))
fraction() { awk -v px="$1" -v h="$height" 'BEGIN { printf "%.4f", px / h }'; }
{
  echo "set terminal pngcairo size 1200,$height noenhanced font 'sans,10'"
  echo "set output $(quoted "$png")"
  # Margins and the gaps between panels in pixels, so a panel's title sits
  # on its own panel, well clear of the tick labels of the one above,
  # however many panels there are.
  echo "set multiplot layout ${#panels[@]},1 title \"$heading\" margins screen 0.08, screen 0.80, screen $(fraction 50), screen $(awk -v t="$top" -v h="$height" 'BEGIN { printf "%.4f", 1 - t / h }') spacing screen 0, screen $(fraction 105)"
  echo "set logscale xy; set yrange [0.8:*]; set grid"
  echo "set key outside right top vertical Left reverse samplen 3"
  echo "set ylabel 'samples per 1 us bin'"
  echo "set format x '%g'"
  for panel in "${panels[@]}"; do
    read -r first last over worst < <(facts "$panel")
    note="worst ${worst} us"
    [ "$over" -eq 0 ] || note="$over past the histogram, $note"
    [ "$panel" = "${panels[-1]}" ] && echo "set xlabel 'lateness (us, log scale)'"
    echo "set xrange [$(axis_start "$first"):$(axis_end "$last")]"
    echo "set title '$(describe "$panel" | tr -d "'"): $note' font 'sans:Bold,11'"
    echo "plot $(panel_clauses "$panel")"
  done
  echo "unset multiplot"
} | gnuplot || { echo "plot_histogram: gnuplot failed" >&2; exit 1; }
