// cyclictest's wakes as a traced turn can split them: it prints each wake's
// lateness, and the kernel's trace holds each sleep's due time as its thread
// armed it, so the two together give each wake's due time and the moment
// cyclictest read the clock on it.
#pragma once

#include <cstdint>
#include <vector>

#include "explain.h"

// What one cyclictest run printed: its timer thread's id, and the lateness
// of each of its wakes (ns), in the order of its cycles.
struct CyclictestWakes {
  long tid = 0;
  std::vector<std::int64_t> latency_ns;
};

// The deliveries of those wakes: the n-th hrtimer_wakeup sleep the thread
// armed in the events (time order) is its n-th cycle, due at the expiry it
// asked for, recorded that lateness after. Empty when the trace holds
// another number of such sleeps (events were lost): the wakes are then not
// split rather than split against the wrong sleep. Pure.
std::vector<Delivery> cyclictest_deliveries(
    const std::vector<TraceEvent>& events, const CyclictestWakes& wakes);
