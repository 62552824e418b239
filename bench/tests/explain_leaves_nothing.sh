#!/bin/bash
# tick_bench --explain leaves nothing behind: an instance a killed run left
# (tick_bench-PID, its process gone) is removed by the next run, a run
# killed with SIGKILL leaves only its own, which the next removes, and no
# event is ever enabled in the top-level buffer. Without root, or in a
# mount namespace without tracefs, --explain exits 2 with one line saying
# what is missing. Skips (exit 77) without root or tracefs.
set -euo pipefail
tick_bench=$1
run=(--explain -p idle --rt-only -q --routes callback -s)
fail() { echo "FAIL: $*"; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "skip: needs root"; exit 77; }
grep -qw tracefs /proc/filesystems || { echo "skip: no tracefs"; exit 77; }

# Without root: one line, exit 2.
if command -v setpriv >/dev/null; then
  set +e
  err=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$tick_bench" "${run[@]}" 1 2>&1 >/dev/null)
  status=$?
  set -e
  [ $status -eq 2 ] || fail "without root: exit $status"
  [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] || fail "without root: $err"
  [[ $err == *"--explain needs root"* ]] || fail "without root: $err"
fi
# Without tracefs: a mount namespace where it is nowhere to be had.
if command -v unshare >/dev/null; then
  set +e
  err=$(unshare -m sh -c 'umount -l /sys/kernel/tracing 2>/dev/null;
        umount -l /sys/kernel/debug 2>/dev/null;
        mount -t tmpfs none /sys/kernel && exec "$@"' sh \
        "$tick_bench" "${run[@]}" 1 2>&1 >/dev/null)
  status=$?
  set -e
  [ $status -eq 2 ] || fail "without tracefs: exit $status ($err)"
  [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] || fail "without tracefs: $err"
  [[ $err == *"--explain needs tracefs"* ]] || fail "without tracefs: $err"
fi

"$tick_bench" "${run[@]}" 1 >/dev/null  # mounts tracefs where it is not
tracing=/sys/kernel/tracing
[ -d $tracing/instances ] || fail "tracefs not mounted at $tracing"
# A pid above the kernel's pid_max belongs to no process.
left=$tracing/instances/tick_bench-99999999
mkdir "$left"
echo 1 > "$left/events/sched/sched_switch/enable"

"$tick_bench" "${run[@]}" 3 >/dev/null &
victim=$!
for _ in $(seq 100); do
  [ -d $tracing/instances/tick_bench-$victim ] && break
  sleep 0.05
done
[ ! -d "$left" ] || fail "the left instance survived a run"
[ -d $tracing/instances/tick_bench-$victim ] || fail "no instance of the run"
sleep 1
kill -9 $victim
wait $victim 2>/dev/null || true
[ -d $tracing/instances/tick_bench-$victim ] || fail "killed run's instance gone?"

"$tick_bench" "${run[@]}" 1 >/dev/null
[ ! -d $tracing/instances/tick_bench-$victim ] ||
  fail "the killed run's instance survived the next run"
alive=("$tracing"/instances/tick_bench-*)
[ -e "${alive[0]}" ] && echo "note: instances of runs still alive: ${alive[*]}"
[ -z "$(cat $tracing/set_event)" ] || fail "events enabled at the top level: $(cat $tracing/set_event)"
echo "nothing left behind"
