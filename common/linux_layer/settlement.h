// How the expiries of timers that target an event act on it: each as a
// SetEvent at its due time would. Pure functions over counts, so the event
// can apply a whole gap's expiries at once when someone next looks at it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "clock.h"
#include "timer_schedule.h"

namespace linux_layer {

// What a run of sets did to an event.
struct Settlement {
  // Waiters released from the head of the queue, in arrival order.
  std::size_t released = 0;
  // Sets that found the event already set and changed nothing.
  std::uint64_t merged = 0;
};

// Applies `sets` sets, one after another, to an event with `waiters`
// blocked waiters and the flag `set`: auto-reset releases the longest
// blocked waiter (the event stays clear) or, with none left, sets the
// event; manual-reset releases every waiter and sets it. O(1).
Settlement apply_sets(std::uint64_t sets, std::size_t waiters,
                      bool manual_reset, bool& set);

// Applies every expiry of the timers due by now and not yet applied, and
// counts them applied. Between two settlements nothing else changes the
// queue or the flag, so the outcome is the one the sets at each due time
// would have had. O(timers).
Settlement settle(std::span<TimerSchedule> timers, std::size_t waiters,
                  bool manual_reset, bool& set, Clock::time_point now);

// The earliest due time of any expiry not yet applied; Clock's maximum when
// there are no timers.
Clock::time_point next_due(std::span<const TimerSchedule> timers);

}  // namespace linux_layer
