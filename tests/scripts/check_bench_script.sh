#!/usr/bin/env bash
# Checks scripts/bench.sh as a user meets it from another folder: relative
# paths of the exports and of --histogram are the caller's, in either
# option form, and a --histogram of the caller's takes the place of the
# script's own (which the picture is then drawn from). Each run is one 1 s
# case of the callback route, idle, without real-time rights.
# usage: tests/scripts/check_bench_script.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# shellcheck source=tests/scripts/checks.sh
. "$root/tests/scripts/checks.sh"

# runs_here DIR OPTION...: bench.sh run from DIR (made, below the scratch
# folder) exits 0 and names no error.
runs_here() {
  local dir=$scratch/$1
  shift
  mkdir -p "$dir/out"
  (cd "$dir" && "$root/scripts/bench.sh" -s 1 -p idle -r callback --no-rt -q "$@" \
    >"$dir/stdout" 2>"$dir/stderr")
  local status=$?
  [ "$status" -eq 0 ] ||
    { echo "  exit status $status:" >&2; cat "$dir/stderr" >&2; return 1; }
}

# written_there DIR FILE...: each FILE is in DIR and not in the project root.
written_there() {
  local dir=$scratch/$1 file
  shift
  for file in "$@"; do
    [ -s "$dir/$file" ] || { echo "  no $dir/$file" >&2; return 1; }
    [ ! -e "$root/$file" ] || { echo "  $root/$file written" >&2; return 1; }
  done
}

picture_from() {  # DIR: both pictures were drawn, after the run began
  local png
  for png in lateness histogram; do
    [ "$root/build/bench/$png.png" -nt "$scratch/$1/out" ] ||
      { echo "  no new build/bench/$png.png" >&2; return 1; }
  done
  grep -q '^pictures: ' "$scratch/$1/stderr" ||
    { echo "  no pictures named on stderr" >&2; return 1; }
}

check "spaced options: exports and histogram in the caller's folder" \
  runs_here spaced --export-json out/a.json --export-csv out/b.csv \
  --export-markdown out/c.md --histogram out/h.txt
check "spaced options: the files are where the caller stands" \
  written_there spaced out/a.json out/b.csv out/c.md out/h.txt
check "spaced options: the picture drawn from the caller's histogram" picture_from spaced
check "joined options: exports and histogram in the caller's folder" \
  runs_here joined --export-json=out/a.json --histogram=out/h.txt
check "joined options: the files are where the caller stands" \
  written_there joined out/a.json out/h.txt
echo "bench script: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
