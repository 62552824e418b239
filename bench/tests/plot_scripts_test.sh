#!/bin/bash
# The plot scripts as a user meets them: each draws what it is given (a
# tick_bench result, a real cyclictest -h file, a tick_bench histogram beside
# one), and refuses what it cannot read with exit 2.
# usage: plot_scripts_test.sh BENCH_DIR FIXTURES OUT_DIR [TICK_BENCH_HISTOGRAM
#        [TICK_BENCH_RESULT]]: the last two from a real run
set -euo pipefail
bench=$1 fixtures=$2 out=$3 histogram=${4:-} result=${5:-}
mkdir -p "$out"
failed=0

# A PNG's first eight bytes, and more than a blank canvas's size.
is_picture() {
  [ "$(head -c 8 "$1" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] &&
    [ "$(stat -c %s "$1")" -gt 20000 ]
}

draws() {
  local name=$1 png=$out/$1.png; shift
  rm -f "$png"
  if "$@" "$png" && is_picture "$png"; then echo "ok: $name"; else echo "FAILED: $name"; failed=1; fi
}

refuses() {
  local name=$1 pattern=$2 err status=0; shift 2
  err=$("$@" "$out/refused.png" 2>&1 >/dev/null) || status=$?
  if [ "$status" -eq 2 ] && [[ $err =~ $pattern ]] && [ ! -e "$out/refused.png" ]; then
    echo "ok: $name"
  else
    echo "FAILED: $name (exit $status: $err)"; failed=1
  fi
}

draws percentiles "$bench/plot_percentiles.sh" "$fixtures/missed_two.json"
[ -z "$result" ] || draws percentiles_of_a_run "$bench/plot_percentiles.sh" "$result"
draws cyclictest_file "$bench/plot_histogram.sh" "$fixtures/cyclictest_h400.txt"
[ -z "$histogram" ] ||
  draws side_by_side "$bench/plot_histogram.sh" "$histogram" "$fixtures/cyclictest_h400.txt"
refuses histogram_of_json "is not a histogram" "$bench/plot_histogram.sh" "$fixtures/before.json"
refuses percentiles_of_histogram "is not a tick_bench result" \
  "$bench/plot_percentiles.sh" "$fixtures/cyclictest_h400.txt"
refuses percentiles_of_old_schema "is not a tick_bench result of schema 4" \
  "$bench/plot_percentiles.sh" "$fixtures/old_schema.json"
exit "$failed"
