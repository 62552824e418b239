// The multimedia timer service: one thread that delivers the expiries of
// every periodic timer, one delivery at a time, on a schedule that never
// drifts.
#pragma once

#include <memory>

#include "event.h"
#include "windows_api.h"

namespace posix_layer {

// Where a timer's expiries go: a callback to call, or an event to set. The
// event is held, not looked up per expiry: deliveries take no handle-table
// lock, and once its handle is closed the sets reach an object nobody can
// wait on any more. Null for a handle that was no live event.
struct TimerTarget {
  LPTIMECALLBACK callback;  // null when the target is an event
  std::shared_ptr<Event> event;
  DWORD_PTR user;
};

// Starts a periodic timer of period_ms, starting the service thread when
// none runs. Returns its id (never reused), or 0 when no thread can be had.
// Throws std::bad_alloc when memory runs out, leaving the service as it was.
UINT start_timer(UINT period_ms, const TimerTarget& target);

// Stops a timer. Off the service thread, blocks until a delivery of it in
// progress has ended. False when no such timer runs.
bool stop_timer(UINT id);

}  // namespace posix_layer
