#!/usr/bin/env bash
# interrupted_before_any_case.sh TICK_BENCH DIR: interrupts the benchmark
# (SIGINT, as Ctrl-C sends it) while its first case runs, and fails unless
# it exits 130 saying that nothing ran, with nothing on standard output and
# no export left behind in DIR.
set -euo pipefail
bench=$1
dir=$2
mkdir -p "$dir"
rm -f "$dir"/result.json "$dir"/out.txt "$dir"/err.txt
"$bench" -s 30 -p idle --export-json "$dir/result.json" \
  >"$dir/out.txt" 2>"$dir/err.txt" &
started=$!
# shellcheck disable=SC2317  # run by the trap
cleanup() { kill -9 "$started" 2>/dev/null || true; }
trap cleanup EXIT
sleep 1
kill -INT "$started"
status=0
wait "$started" || status=$?
fail() {
  echo "$1" >&2
  cat "$dir/err.txt" >&2
  exit 1
}
[ "$status" -eq 130 ] || fail "exit status $status, not 130"
grep -q "interrupted before any case finished: nothing ran" "$dir/err.txt" ||
  fail "stderr does not say that nothing ran"
[ ! -s "$dir/out.txt" ] || fail "a report for no case: $(cat "$dir/out.txt")"
[ ! -e "$dir/result.json" ] || fail "an export of no case was left"
echo "nothing ran, and nothing was reported"
