// Timers that set an event at each expiry. No thread of ours runs them: the
// event works out their expiries whenever someone looks at it, and each of
// its waiters sleeps until the expiry that would release it.
#pragma once

#include <memory>

#include "event.h"

namespace linux_layer {

// Starts a periodic timer of period_ms on the event, its expiry k due at
// start + k * period_ms. Returns its id (never reused), or 0 when the ids
// have run out. Throws std::bad_alloc, leaving nothing started.
UINT start_event_timer(UINT period_ms, std::shared_ptr<Event> event,
                       Clock::time_point start);

// Stops an event timer: expiries due before the call are applied, none
// after. Does not block beyond two locks. False when no such timer runs.
bool stop_event_timer(UINT id);

}  // namespace linux_layer
