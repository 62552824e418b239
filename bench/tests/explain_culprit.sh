#!/bin/bash
# tick_bench --explain names what held a late tick up. Two cases, each
# pinned to one CPU with all of tick_bench's threads:
#   culprit  a SCHED_FIFO 10 spinner (above the timer service's FIFO 4) that
#            spins 3 ms every 100 ms on that CPU: nine in ten or more of the
#            ticks later than 1 ms (cyclictest's too, where it is installed)
#            are the machine's, and put their time in
#            wake to run and name the spinner by command and pid (a
#            virtual CPU the host holds back while the spinner runs shows
#            as a late timer interrupt instead, the machine's too);
#   spin     a test build whose callbacks first spin 20 us: the callback
#            route's time shows in our code (its timer and wake stages as the
#            floor's), and its ticks are called ours.
# Skips (exit 77) without root, tracefs or python3.
set -euo pipefail
case_name=$1 tick_bench=$2 helper=$3
[ "$(id -u)" -eq 0 ] || { echo "skip: needs root"; exit 77; }
grep -qw tracefs /proc/filesystems || { echo "skip: no tracefs"; exit 77; }
command -v python3 >/dev/null || { echo "skip: needs python3"; exit 77; }
dir=$(mktemp -d)
spinner=""
cleanup() {
  [ -n "$spinner" ] && kill "$spinner" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
cpu=$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')

if [ "$case_name" = culprit ]; then
  chrt -f 10 taskset -c "$cpu" "$helper" 30 &
  spinner=$!
  sleep 0.2
  taskset -c "$cpu" "$tick_bench" --explain --explain-above 1000 -p idle -s 4 \
    --rt-only -q --json > "$dir/result.json"
  python3 - "$dir/result.json" "$spinner" <<'PY'
import json, os, sys
doc = json.load(open(sys.argv[1]))
spinner = int(sys.argv[2])
# Another task of the shared machine may hold up a tick now and then: it is
# named instead, and the spinner must still be named for nine in ten.
checked = named = machines = 0
routes = ("floor", "callback", "event") + (
    ("cyclictest",) if os.access("/usr/bin/cyclictest", os.X_OK) else ())
split = {c["route"] for c in doc["explain"]["cases"]}
assert set(routes) <= split, (routes, split)
for c in doc["explain"]["cases"]:
    if c["route"] not in routes:
        continue
    late = c["late"]
    assert late, f"{c['route']}: no tick later than 1 ms beside a 3 ms spinner"
    for t in late:
        checked += 1
        machines += t["verdict"] == "machine"
        if t["stage"] != "wake to run":
            continue
        for ran in t["ran_instead"]:
            if ran["pid"] == spinner:
                assert ran["comm"] == "culprit_spinner", ran
                assert ran["policy"] == "SCHED_FIFO", ran
                named += 1
                break
assert 10 * machines >= 9 * checked, (machines, checked)
assert 10 * named >= 9 * checked, (named, checked)
print(f"{named} of {checked} late ticks in wake to run naming the spinner "
      f"(pid {spinner}); {machines} of {checked} the machine's")
PY
else
  TICK_BENCH_SPIN_NS=20000 taskset -c "$cpu" "$helper" --explain \
    --explain-above 0 -p idle -s 4 --rt-only -q --routes callback --json \
    > "$dir/result.json"
  python3 - "$dir/result.json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
cases = {c["route"]: c for c in doc["explain"]["cases"]}
floor, callback = cases["floor"], cases["callback"]
p50 = lambda c, s: c[s]["p50_us"]
assert p50(callback, "our_code") >= 20, callback["our_code"]
assert p50(callback, "our_code") >= p50(floor, "our_code") + 15
for stage in ("timer_interrupt", "wake_to_run"):
    assert p50(callback, stage) <= p50(floor, stage) + 10, (stage, callback[stage], floor[stage])
ours = sum(t["verdict"] == "ours" for t in callback["late"])
assert 2 * ours > len(callback["late"]), (ours, len(callback["late"]))
floor_ours = sum(t["verdict"] == "ours" for t in floor["late"])
assert 2 * floor_ours < len(floor["late"]), (floor_ours, len(floor["late"]))
assert not doc["targets"]["callback_our_code_p50_vs_floor"]["met"]
print(f"callback our code p50 {p50(callback, 'our_code'):.1f} us against the floor's "
      f"{p50(floor, 'our_code'):.1f}; {ours} of {len(callback['late'])} ticks called ours")
PY
fi
