// How the expiries of timers that target an event act on it: each as a
// SetEvent at its due time would, on the waiters still queued at that time.
// Pure functions over schedules and a queue, so the event can apply a whole
// gap's expiries when someone next looks at it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "clock.h"
#include "timer_schedule.h"

namespace linux_layer {

enum class WaitOutcome : std::uint8_t { kQueued, kReleased, kTimedOut };

// One blocked wait, linked into a WaitQueue; it lives with its waiter, so
// queueing allocates nothing.
struct QueuedWait {
  // The wait leaves the queue at its deadline: max for none. Fixed while
  // the wait is queued, which the queue's counts rely on.
  Clock::time_point deadline = Clock::time_point::max();
  WaitOutcome outcome = WaitOutcome::kQueued;
  // Due time of the expiry that would release it if nothing but the clock
  // acted; max for none. Written by predict_releases.
  Clock::time_point release_due = Clock::time_point::max();
  QueuedWait* prev = nullptr;
  QueuedWait* next = nullptr;
  QueuedWait* next_settled = nullptr;  // the chain a Settlement returns
};

// The blocked waits in arrival order.
struct WaitQueue {
  QueuedWait* first = nullptr;
  QueuedWait* last = nullptr;
  // Waits linked, and of them those with a deadline: with none, nothing
  // that times out has to be looked for along the queue.
  std::size_t size = 0;
  std::size_t with_deadline = 0;

  bool empty() const { return first == nullptr; }
  // Links the wait last, counting it; it must not be linked already.
  void push_back(QueuedWait& wait);
  // Takes a linked wait out, wherever it stands, and uncounts it.
  void unlink(QueuedWait& wait);
};

// What a settlement did to an event.
struct Settlement {
  std::size_t released = 0;
  std::size_t timed_out = 0;
  // Sets that found the event already set and changed nothing.
  std::uint64_t merged = 0;
  // Every wait released or timed out, unlinked, its outcome written,
  // chained through next_settled.
  QueuedWait* settled = nullptr;
};

// A thread's SetEvent, on a queue whose deadlines are settled: auto-reset
// releases the head (the event stays clear) or, with none queued, sets the
// event; manual-reset releases every wait and sets it.
Settlement apply_set(WaitQueue& queue, bool manual_reset, bool& set);

// Applies, in due order across the timers, every expiry due by now and not
// yet applied, each to the waits still queued at its due time: a wait whose
// deadline came at or before an expiry takes no expiry from then on, and
// one whose deadline is at or before now times out. Counts the expiries
// applied. Once nobody is queued, the rest of the gap costs one division;
// while no queued wait has a deadline, each expiry costs O(1).
Settlement settle(std::span<TimerSchedule> timers, WaitQueue& queue,
                  bool manual_reset, bool& set, Clock::time_point now);

// Writes each queued wait's release_due, for a queue settled up to the
// timers' next expiry: auto-reset gives the k-th expiry to the k-th wait
// still queued when it falls due; manual-reset gives the next to all.
void predict_releases(std::span<const TimerSchedule> timers, WaitQueue& queue,
                      bool manual_reset);

// The earliest due time of any expiry not yet applied; Clock's maximum when
// there are no timers.
Clock::time_point next_due(std::span<const TimerSchedule> timers);

// How many expiries not yet applied fall due at or before t, across the
// timers.
std::uint64_t due_through(std::span<const TimerSchedule> timers,
                          Clock::time_point t);

// The due time of the n-th (from 1) expiry not yet applied, across the
// timers in due order: the release of the n-th of waits that no deadline
// ends, if nothing but the clock acts. Clock's maximum when there are no
// timers.
Clock::time_point nth_due(std::span<const TimerSchedule> timers,
                          std::uint64_t n);

}  // namespace linux_layer
