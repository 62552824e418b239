#!/usr/bin/env bash
# Plots a tick_bench --histogram file to a PNG with gnuplot: one panel for
# each load profile, in the order the benchmark ran them; lateness on x (us),
# deliveries per 1 us bin on a log scale. Colour tells the route, a dashed
# line the no-rt run (real-time scheduling given up); each panel's title
# says how many deliveries lie beyond the x range, and where the worst was.
set -euo pipefail

usage() {
  cat <<'TEXT'
usage: bench/plot_histogram.sh [--max-us N] [--title TEXT] HISTOGRAM PNG
  HISTOGRAM     a file written by tick_bench --histogram
  PNG           the picture to write
  --max-us N    right end of the x axis in us (default: where 99.5% of
                all deliveries lie, rounded up to 50 us)
  --title TEXT  the run's parameters, for the picture's title
exit status: 0 written; 1 gnuplot missing or failed; 2 usage error
TEXT
}

max_us="" title=""
while [ $# -gt 0 ]; do
  case $1 in
    --help) usage; exit 0 ;;
    --max-us)
      if [ $# -lt 2 ] || ! [[ $2 =~ ^[1-9][0-9]{0,6}$ ]]; then
        echo "plot_histogram: --max-us needs a whole number of us" >&2; exit 2
      fi
      max_us=$2; shift 2 ;;
    --title)
      [ $# -ge 2 ] || { echo "plot_histogram: --title needs a text" >&2; exit 2; }
      title=$2; shift 2 ;;
    -*) echo "plot_histogram: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || { usage >&2; exit 2; }
histogram=$1 png=$2
[ -r "$histogram" ] || { echo "plot_histogram: cannot read $histogram" >&2; exit 2; }
command -v gnuplot >/dev/null ||
  { echo "plot_histogram: gnuplot is not installed (apt-get install gnuplot-nox)" >&2; exit 1; }
read -r -a names < <(head -n 1 "$histogram" | sed 's/^# lateness in 1 us bins, one column a case://')

# The x range follows the data: 99.5% of all deliveries, in steps of 50 us.
if [ -z "$max_us" ]; then
  max_us=$(awk '/^#/ { next }
    { s = 0; for (i = 2; i <= NF; i++) s += $i; bin[NR] = $1 + 0; n[NR] = s; total += s; rows = NR }
    END { want = total * 0.995; for (r = 1; r <= rows; r++) { seen += n[r]; if (seen >= want) break }
          m = int((bin[r] + 49) / 50) * 50; print (m < 50 ? 50 : m) }' "$histogram")
fi

# Deliveries later than max_us, and the worst lateness, of the columns of
# one load profile: "N beyond, worst M us".
beyond() {
  awk -v cond="$1" -v max="$max_us" -v names="${names[*]}" '
    BEGIN { n = split(names, col, " ");
            for (i = 1; i <= n; i++) { split(col[i], p, "/"); mine[i + 1] = (p[2] == cond) } }
    /^# Max Latencies:/ { for (i = 4; i <= NF; i++) if (mine[i - 2] && $i + 0 > worst) worst = $i + 0; next }
    /^#/ { next }
    $1 + 0 > max { for (i = 2; i <= NF; i++) if (mine[i]) count += $i }
    END { printf "%d beyond %d us, worst %d us", count, max, worst }' "$histogram"
}

# The plot clauses of the cases under one profile; titles only in the first
# panel, which carries the one legend.
panel() {
  local condition=$1 first=$2 clauses=() i name run route colour dash label
  for i in "${!names[@]}"; do
    name=${names[$i]}
    IFS=/ read -r run cond route <<<"$name"
    [ "$cond" = "$condition" ] || continue
    case $route in
      floor) colour='#000000' ;; callback) colour='#1f5fbf' ;;
      event) colour='#c0392b' ;; *) colour='#999999' ;;
    esac
    dash=1 label="real-time $route"
    [ "$run" = "realtime" ] || { dash=2; label="no-rt $route"; }
    if $first; then label="title '$label'"; else label="notitle"; fi
    clauses+=("'$histogram' using 1:(\$$((i + 2)) > 0 ? \$$((i + 2)) : 1/0) with steps lc rgb '$colour' dt $dash $label")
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
[ ${#conditions[@]} -gt 0 ] || { echo "plot_histogram: no cases in $histogram" >&2; exit 2; }

describe() {
  case $1 in
    idle) echo 'idle' ;; half) echo 'half the cores busy' ;;
    full) echo 'every core busy' ;; over2x) echo 'twice as many busy threads as cores' ;;
    bursty) echo 'every core busy in 2 ms bursts' ;; *) echo "$1" ;;
  esac
}

heading="tick_bench: lateness of each delivery after its due time, 1 us bins"
[ -z "$title" ] || heading="$heading\\n$title"
heading="$heading\\nno-rt: the run that gave up real-time scheduling, as an ordinary user runs"
{
  echo "set terminal pngcairo size 1100,$((250 * ${#conditions[@]} + 110)) noenhanced"
  echo "set output '$png'"
  echo "set multiplot layout ${#conditions[@]},1 title \"$heading\""
  echo "set logscale y; set xrange [0:$max_us]; set yrange [1:*]; set grid"
  # Fixed margins: every panel's axis lines up, the legend beside the first.
  echo "set lmargin at screen 0.10; set rmargin at screen 0.78"
  echo "set key at screen 0.99, screen 0.93 right top"
  echo "set ylabel 'deliveries'"
  first=true
  for cond in "${conditions[@]}"; do
    [ "$cond" = "${conditions[-1]}" ] && echo "set xlabel 'lateness (us)'"
    echo "set title '$(describe "$cond") ($(beyond "$cond"))'"
    echo "plot $(panel "$cond" "$first")"
    first=false
  done
  echo "unset multiplot"
} | gnuplot || { echo "plot_histogram: gnuplot failed" >&2; exit 1; }
