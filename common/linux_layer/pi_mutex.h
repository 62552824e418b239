// The layer's locks: a mutex that lends its holder the priority of the
// highest thread waiting for it (PTHREAD_PRIO_INHERIT), and a condition
// variable on the monotonic clock to go with it. A real-time thread of ours
// then never waits on a lock held by a preempted thread below it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "clock.h"
#include "futex.h"

namespace linux_layer {

class PiMutex {
 public:
  PiMutex();
  ~PiMutex();
  PiMutex(const PiMutex&) = delete;
  PiMutex& operator=(const PiMutex&) = delete;

  // Blocks until held. A failure that cannot happen aborts with its cause.
  void lock();
  void unlock();
  pthread_mutex_t* native() { return &mutex_; }

 private:
  pthread_mutex_t mutex_;
};

// A condition variable with no lock of its own: a word that each notify
// bumps and each waiter sleeps on (glibc's condition variables take an
// internal lock that a preempted notifier can hold against a real-time
// waiter). Notify after changing the state the waiters look at.
class PiCondition {
 public:
  // Blocks, the lock released meanwhile, until notified (or spuriously).
  void wait(std::unique_lock<PiMutex>& lock) { wait_until(lock, Deadline()); }
  // The same, but no later than deadline; false once it has passed.
  bool wait_until(std::unique_lock<PiMutex>& lock, const Deadline& deadline);

  template <typename Done>
  void wait(std::unique_lock<PiMutex>& lock, Done done) {
    while (!done()) wait(lock);
  }
  template <typename Done>
  bool wait_until(std::unique_lock<PiMutex>& lock, Clock::time_point deadline,
                  Done done) {
    while (!done()) {
      if (!wait_until(lock, deadline)) return done();
    }
    return true;
  }

  void notify_one();
  void notify_all();

 private:
  FutexWord notified_{0};
  // Threads inside wait: a notify with none costs no system call (the
  // service notifies at every delivery). Changed under the lock.
  std::atomic<int> waiting_{0};
};

}  // namespace linux_layer
