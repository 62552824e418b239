// The event object behind CreateEventA's handles.
#pragma once

#include <mutex>

#include "futex.h"
#include "kernel_object.h"
#include "wake_placement.h"

namespace posix_layer {

class Event final : public KernelObject {
 public:
  Event(bool manual_reset, bool initially_set);

  // Auto-reset: releases the longest-blocked waiter and leaves the event
  // clear, or sets the event when none is blocked. Manual-reset: releases
  // every waiter and stays set. Does not block beyond the event's lock.
  void set();
  // set() by the timer service, running on cpu: a real-time waiter may be
  // kept beside it so the wake needs no other CPU.
  void set_by_timer(int cpu);
  // A timer starts or stops targeting the event; when the last stops, a
  // waiter kept beside the service gets its own CPUs back.
  void timer_attached();
  void timer_detached();

  // Clears the event; waiters already released stay released.
  void reset();
  // Blocks until set or released, or until the deadline. An auto-reset
  // signal ends exactly one wait; false only when the deadline passed first.
  bool wait(const Deadline& deadline) override;

 private:
  // One blocked wait, on its waiter's stack, queued in arrival order. The
  // waiter blocks on its own word, outside the event's lock.
  struct Waiter {
    FutexWord released{0};          // 1 once a set was handed to it
    Clock::time_point handed_at{};  // written before released
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
  };

  void signal(int service_cpu);  // -1: not the timer service
  // Hands a wake to a queued waiter; returns its word's address, to wake.
  const void* release(Waiter& waiter);
  void unlink(Waiter& waiter);
  void after_wake(const Waiter& self);

  std::mutex mutex_;
  const bool manual_reset_;
  bool set_;                 // guarded by mutex_
  Waiter* first_ = nullptr;  // the blocked waiters; guarded by mutex_
  Waiter* last_ = nullptr;
  int timers_ = 0;           // timers targeting the event; guarded by mutex_
  int service_cpu_ = -1;     // where the last timer set came from
  WakePlacement placement_;  // guarded by mutex_
};

}  // namespace posix_layer
