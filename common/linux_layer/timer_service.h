// The multimedia timer service for callback timers: one thread that calls
// every periodic timer's callback, one delivery at a time, on a schedule
// that never drifts. Event timers need no thread (event_timers.h).
#pragma once

#include "clock.h"
#include "windows_api.h"

namespace linux_layer {

// Starts a periodic timer of period_ms that calls callback(id, 0, user, 0,
// 0), expiry k due at start + k * period_ms, starting the service thread
// when none runs. Returns its id (never
// reused), or 0 when no thread or id can be had. Does not wait for the
// service thread. Throws std::bad_alloc when memory runs out, leaving the
// service as it was.
UINT start_timer(UINT period_ms, LPTIMECALLBACK callback, DWORD_PTR user,
                 Clock::time_point start);

// Stops a callback timer: no callback of it starts after this returns. Off
// the service thread, blocks until a delivery of it in progress has ended,
// and, when it was the last timer, until the service thread has ended.
// Never waits for the service to take the request. False when no such
// timer runs.
bool stop_timer(UINT id);

}  // namespace linux_layer
