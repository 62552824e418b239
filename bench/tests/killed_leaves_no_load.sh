#!/usr/bin/env bash
# killed_leaves_no_load.sh TICK_BENCH [EMULATOR...]: starts the benchmark
# under the full load, kills it with SIGKILL once its load runs, and fails
# when any of the load is still running a few seconds later. On Linux the
# load's whole process group must be gone (stress-ng's workers included);
# under an emulator (Wine), the load's process, which a job object ends.
set -euo pipefail
bench=$1
shift
# 57 s a case: the load's own time limit is then 57 * 5 + 30 = 315 s, a
# number that marks this test's processes apart from any other run's.
load_pattern='(spin-load [0-9]+ [01] 315|stress-ng .*--timeout 315s)'
bench_pattern='tick_bench(\.exe)? .*-s 57'

"$@" "$bench" -p full -s 57 -q >/dev/null 2>&1 &
started=$!

# The processes whose command line matches $1, one pid a line.
matching() { pgrep -f -- "$1" || true; }

# A comma list of the pids on standard input, for ps -p.
commas() { paste -sd, -; }

# Whatever this test started and is still running, on any way out.
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  local pids
  pids=$(matching "$load_pattern|$bench_pattern")
  # shellcheck disable=SC2086  # one pid a word
  if [ -n "$pids" ]; then kill -9 $pids 2>/dev/null || true; fi
  kill -9 "$started" 2>/dev/null || true
}
trap cleanup EXIT

for _ in $(seq 300); do
  loads=$(matching "$load_pattern")
  [ -n "$loads" ] && break
  sleep 0.1
done
if [ -z "$loads" ]; then
  echo "no load started within 30 s" >&2
  exit 1
fi
groups=""
if [ $# -eq 0 ]; then groups=$(ps -o pgid= -p "$(commas <<<"$loads")" | sort -u); fi

benches=$(matching "$bench_pattern" | grep -vxF "$loads" || true)
echo "load: $(echo "$loads" | tr '\n' ' '); killing the benchmark: $(echo "$benches" | tr '\n' ' ')"
# shellcheck disable=SC2086  # one pid a word
kill -9 $benches

# Still running, one line a process: what matches the load, and anything left
# in the load's process groups.
left() {
  local g
  matching "$load_pattern"
  for g in $groups; do pgrep -g "$g" || true; done
}
for _ in $(seq 150); do
  [ -z "$(left)" ] && { echo "every load ended with the benchmark"; exit 0; }
  sleep 0.1
done
echo "still running 15 s after the benchmark was killed:" >&2
ps -o pid,pgid,args -p "$(left | commas)" >&2
exit 1
