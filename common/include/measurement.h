// The measurement both tick counters run: check the timer device, hold 1 ms
// resolution, run a periodic 1 ms timer into the program's tick receiver,
// and report the cumulative count once a second, five times.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform.h"

// Each program's count of the ticks that reached it; zero at start, never
// reset. Only the program's receiver writes it, so relaxed loads and stores
// suffice; the measurement only reads it.
extern std::atomic<std::int32_t> tick_count;

// How the periodic timer reaches the program's tick receiver.
struct TickDelivery {
  enum class Kind { callback, event };
  Kind kind;
  LPTIMECALLBACK callback;  // for Kind::callback
  HANDLE event;             // for Kind::event
};

// A delivery that calls tick_function at each expiry.
TickDelivery callback_delivery(LPTIMECALLBACK tick_function);

// A delivery that sets event at each expiry.
TickDelivery event_delivery(HANDLE event);

// Runs the whole measurement on the calling thread (about five seconds),
// printing the reports or the one failure line to standard output. On return
// the timer is cancelled and the resolution released, or neither was taken.
void run_measurement(const TickDelivery& delivery);
