// The layer's locks: a mutex that lends its holder the priority of the
// highest thread waiting for it (PTHREAD_PRIO_INHERIT), and a condition
// variable on the monotonic clock to go with it. A real-time thread of ours
// then never waits on a lock held by a preempted thread below it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <climits>

#include "after_fork.h"
#include "clock.h"
#include "futex.h"
#include "thread_annotations.h"

namespace linux_layer {

// Made in one fork generation, a mutex is made afresh the first time it is
// taken in a later one: the thread that held it at the fork stayed behind in
// the parent, and the kernel would refuse the child a lock that names it.
// (The forking thread itself holds none: the layer runs no caller's code
// under its locks.)
class CAPABILITY("mutex") PiMutex {
 public:
  PiMutex();
  ~PiMutex();
  PiMutex(const PiMutex&) = delete;
  PiMutex& operator=(const PiMutex&) = delete;

  // Blocks until held. A failure that cannot happen aborts with its cause.
  void lock() ACQUIRE() {
    if (generation_.load(std::memory_order_acquire) != fork_generation())
        [[unlikely]] {
      renew_once();
    }
    lock_current();
  }
  void unlock() RELEASE();

  // Makes the mutex afresh, unheld, for this generation. Only for a forked
  // child's handlers, where no other thread can be using it.
  void renew();

 private:
  void lock_current() ACQUIRE();
  void renew_once();
  void init();

  pthread_mutex_t mutex_;
  std::atomic<unsigned> generation_;
};

// Holds a PiMutex for its scope, as std::unique_lock does, but in a form the
// analysis follows: it may be let go and taken again inside the scope.
class SCOPED_CAPABILITY PiLock {
 public:
  // Blocks until the mutex is held.
  explicit PiLock(PiMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) {
    mutex_.lock();
  }
  ~PiLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  PiLock(const PiLock&) = delete;
  PiLock& operator=(const PiLock&) = delete;

  // Lets the mutex go before the scope ends; lock() takes it again.
  void unlock() RELEASE() {
    held_ = false;
    mutex_.unlock();
  }
  // Blocks until the mutex is held again.
  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

 private:
  PiMutex& mutex_;
  bool held_ = true;
};

// A condition variable with no lock of its own: a word that each notify
// bumps and each waiter sleeps on (glibc's condition variables take an
// internal lock that a preempted notifier can hold against a real-time
// waiter).
class PiCondition {
 public:
  // Blocks, the lock released meanwhile, until notified (or spuriously).
  void wait(PiLock& lock) { wait_until(lock, Deadline()); }
  // The same, but no later than deadline; false once it has passed.
  bool wait_until(PiLock& lock, const Deadline& deadline);

  // Wakes one or every waiter, under the lock that the waited-for state
  // changed under (the guard shows it is held): a notify that sees nobody
  // waiting then has nobody to wake, and costs no system call. Does not block.
  void notify_one(const PiLock& /*held*/) { notify(1); }
  void notify_all(const PiLock& /*held*/) { notify(kAll); }

  // The same, with or without the lock, once the state has changed under
  // it; always a system call. Does not block.
  void notify_one() { wake(1); }
  void notify_all() { wake(kAll); }

 private:
  static constexpr int kAll = INT_MAX;
  void notify(int waiters) {
    if (waiting_ != 0) wake(waiters);
  }
  void wake(int waiters);

  FutexWord notified_{0};
  // Threads inside wait, which count themselves under the lock; read only
  // by a notify that holds it. Guarded by the caller's lock, which the
  // condition does not name, so the analysis cannot check it.
  int waiting_ = 0;
};

}  // namespace linux_layer
