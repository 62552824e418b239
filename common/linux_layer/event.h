// The event object behind CreateEventA's handles, and the expiries of the
// timers that target it.
#pragma once

#include <cstdint>
#include <vector>

#include "futex.h"
#include "kernel_object.h"
#include "pi_mutex.h"
#include "settlement.h"

namespace linux_layer {

class Event final : public KernelObject {
 public:
  Event(bool manual_reset, bool initially_set);

  // Auto-reset: releases the longest-blocked waiter and leaves the event
  // clear, or sets the event when none is blocked. Manual-reset: releases
  // every waiter and stays set. Does not block beyond the event's lock.
  void set();
  // Clears the event; waiters already released stay released.
  void reset();
  // Blocks until set or released, or until the deadline. An auto-reset
  // signal ends exactly one wait; false only when the deadline passed first.
  bool wait(const Deadline& deadline) override;

  // A periodic timer starts setting the event: expiry k at start + k *
  // period. Throws std::bad_alloc, leaving the event as it was.
  void attach_timer(UINT id, Clock::duration period, Clock::time_point start);
  // The timer stops: what fell due before now is applied, nothing after.
  void detach_timer(UINT id);
  // Timers set the event through its handle: once it is closed, what fell
  // due before now is applied, nothing after, and a timer attached later
  // sets nothing. Does not block beyond the event's lock.
  void handle_closed() override;

 private:
  // One blocked wait, on its waiter's stack. The waiter blocks on its own
  // word, outside the event's lock, until the earlier of its deadline and
  // the expiry that would release it; whoever settles marks the word with
  // the wait's outcome, and a poke adds kPoke when that time moves earlier,
  // so a change between the waiter's last look and its sleep is never lost.
  struct Waiter : QueuedWait {
    FutexWord word{0};
    // The release_due it was last told of; guarded by mutex_.
    Clock::time_point armed_for = Clock::time_point::max();
  };
  static constexpr std::uint32_t kReleased = 1;
  static constexpr std::uint32_t kTimedOut = 2;
  static constexpr std::uint32_t kPoke = 4;

  // Futex words to wake once the lock is dropped, so that no woken thread
  // waits for the one that woke it.
  class Wakes;

  // Settles up to now; returns the clock it read, or its minimum when
  // nothing could have changed and it read none.
  Clock::time_point settle_locked(Wakes& wakes, const Waiter* self);
  void hand_out(const Settlement& settlement, Wakes& wakes, const Waiter* self);
  void arm_locked(Wakes& wakes, const Waiter* self);
  void forget_other_generations();

  PiMutex mutex_;
  const bool manual_reset_;
  bool set_;                           // guarded by mutex_
  bool closed_ = false;                // its handle; guarded by mutex_
  WaitQueue queue_;                    // guarded by mutex_
  std::vector<TimerSchedule> timers_;  // guarded by mutex_
  // Before it no expiry falls due and no queued deadline passes: nothing
  // to settle. Guarded by mutex_.
  Clock::time_point next_change_ = Clock::time_point::max();
  unsigned generation_;  // the fork generation timers_ and the queue are of
};

}  // namespace linux_layer
