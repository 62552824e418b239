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

 private:
  // One blocked wait, on its waiter's stack, queued in arrival order. The
  // waiter blocks on its own word, outside the event's lock: bit 0 is set
  // when a set is handed to it; a poke adds kPoke, so a wake that comes
  // between its last look and its sleep is never lost.
  struct Waiter {
    FutexWord word{0};
    // The expiry this waiter sleeps until, if any; guarded by mutex_.
    Clock::time_point armed_for = Clock::time_point::max();
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
  };
  static constexpr std::uint32_t kReleased = 1;
  static constexpr std::uint32_t kPoke = 2;

  // Futex words to wake once the lock is dropped, so that no woken thread
  // waits for the one that woke it.
  class Wakes;

  void settle_locked(Wakes& wakes, const Waiter* self);
  void forget_other_generations();
  void release_first(std::size_t count, Wakes& wakes, const Waiter* self);
  void arm_head(Wakes& wakes);
  Deadline sleep_target(Waiter& self, const Deadline& deadline);
  void unlink(Waiter& waiter);

  PiMutex mutex_;
  const bool manual_reset_;
  bool set_;                 // guarded by mutex_
  Waiter* first_ = nullptr;  // the blocked waiters; guarded by mutex_
  Waiter* last_ = nullptr;
  std::size_t waiters_ = 0;
  std::vector<TimerSchedule> timers_;  // guarded by mutex_
  Clock::time_point next_due_ = Clock::time_point::max();
  unsigned generation_;  // the fork generation timers_ and the queue are of
};

}  // namespace linux_layer
