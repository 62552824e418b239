// Where the waiter of a timer's event sleeps. A wake handed to a thread on
// another CPU costs an inter-processor interrupt and an idle exit; a
// real-time waiter kept on the timer service's CPU is woken there and runs
// as soon as the service sleeps again. Only a waiter that may preempt
// ordinary work is kept there, and only while its wakes come on time.
#pragma once

#include <sched.h>

#include <atomic>
#include <memory>

#include "kernel_object.h"

namespace posix_layer {

class ThreadObject;

// The state of one event's placement; every call is made under the event's
// lock. Nothing here spins or polls.
class WakePlacement {
 public:
  // Before the calling thread blocks on the event: moves it to service_cpu
  // when it runs real-time, that CPU is in its own mask and no other waiter
  // is placed. Costs a system call only when the CPU changes.
  void before_block(int service_cpu);

  // Whether a wake at now, handed over at handed_at, came in time. Does
  // not block; needs no lock.
  static bool on_time(Clock::time_point handed_at, Clock::time_point now);
  // After a wake in time; needs no lock.
  void note_on_time();
  // After the calling thread's late wake, under the event's lock: frees
  // the thread (its own mask back) once several wakes in a row came late.
  void note_late(Clock::time_point now);

  // Gives a placed waiter its own mask back, from any thread: the timer
  // stopped. Does not block beyond the waiter's thread lock.
  void release();

 private:
  void free_self(Clock::time_point now);

  std::weak_ptr<ThreadObject> placed_;  // empty while nobody is placed
  cpu_set_t own_mask_{};                // the placed thread's mask before
  int cpu_ = -1;                        // where it is kept
  std::atomic<int> late_in_a_row_{0};   // also cleared without the lock
  Clock::time_point hold_off_until_{};  // no placement before this
};

}  // namespace posix_layer
