// The benchmark's cases: the two delivery routes of a periodic timer (a
// callback on the timer service's thread, an event whose waiter the timer
// wakes), and the floor, a thread of the service's scheduling class
// sleeping to absolute 1 ms deadlines itself while holding the least
// wake-up latency (floor-deep: the same without, its CPU free to idle
// deeply).
#pragma once

#include <chrono>
#include <string>

#include "bench_platform.h"
#include "case_result.h"

class DeliveryLog;

struct CaseOptions {
  std::chrono::milliseconds length;
  std::string condition;  // the load profile's name; the load runs elsewhere
  bool realtime;          // whether this process may use real-time scheduling
  // --explain: where each delivery's due time, record time and thread go.
  DeliveryLog* log = nullptr;
};

// Called at the start of each of the callback route's callbacks when set:
// tests set it to add work of their own there. Null in the program.
extern void (*callback_test_hook)();

// How the timer service thread runs: starts a timer, reads it from inside
// the first callback, and kills the timer. Blocks for a few milliseconds.
SchedInfo probe_service_sched();

// Each runs one case for options.length and returns what it measured. The
// floor holds the least wake-up latency request, as a held timer period
// does, where least_latency is set and the system allows it.
CaseResult run_floor(const CaseOptions& options, const SchedInfo& service,
                     bool least_latency);
CaseResult run_callback_route(const CaseOptions& options);
CaseResult run_event_route(const CaseOptions& options);

// Largest resident set seen by any case so far, in KiB; sampled once a
// second while cases run.
long peak_resident_kib();
