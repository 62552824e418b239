// The layer's locks: a mutex that lends its holder the priority of the
// highest thread waiting for it (PTHREAD_PRIO_INHERIT), and a condition
// variable on the monotonic clock to go with it. A real-time thread of ours
// then never waits on a lock held by a preempted thread below it.
#pragma once

#include <pthread.h>

#include <mutex>

#include "clock.h"

namespace posix_layer {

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

class PiCondition {
 public:
  PiCondition();
  ~PiCondition();
  PiCondition(const PiCondition&) = delete;
  PiCondition& operator=(const PiCondition&) = delete;

  // Blocks, the lock released meanwhile, until notified (or spuriously).
  void wait(std::unique_lock<PiMutex>& lock);
  // The same, but no later than deadline; false once it has passed.
  bool wait_until(std::unique_lock<PiMutex>& lock, Clock::time_point deadline);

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
  pthread_cond_t cond_;
};

}  // namespace posix_layer
