#include "pi_mutex.h"

#include <cerrno>
#include <climits>
#include <cstdint>

#include "check_call.h"

namespace linux_layer {

PiMutex::PiMutex() {
  pthread_mutexattr_t attributes;
  check_call(pthread_mutexattr_init(&attributes), "pthread_mutexattr_init");
  check_call(pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT),
             "pthread_mutexattr_setprotocol");
  check_call(pthread_mutex_init(&mutex_, &attributes), "pthread_mutex_init");
  pthread_mutexattr_destroy(&attributes);
}

PiMutex::~PiMutex() { pthread_mutex_destroy(&mutex_); }

void PiMutex::lock() {
  check_call(pthread_mutex_lock(&mutex_), "pthread_mutex_lock");
}

void PiMutex::unlock() {
  check_call(pthread_mutex_unlock(&mutex_), "pthread_mutex_unlock");
}

bool PiCondition::wait_until(std::unique_lock<PiMutex>& lock,
                             const Deadline& deadline) {
  // Read under the lock: a notify after it changes the word, so the sleep
  // below cannot miss it.
  const std::uint32_t seen = notified_.load(std::memory_order_relaxed);
  waiting_.fetch_add(1, std::memory_order_relaxed);
  lock.unlock();
  const bool in_time = futex_wait(notified_, seen, deadline);
  lock.lock();
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  return in_time;
}

// A waiter counts itself under the lock before it sleeps, and the state it
// waits for changes under the same lock before the notify, so a notify that
// sees nobody waiting has nobody to wake: it skips the locked increment and
// the system call, which the service would otherwise pay at every delivery.
void PiCondition::notify_one() {
  if (waiting_.load(std::memory_order_relaxed) == 0) return;
  notified_.fetch_add(1, std::memory_order_release);
  futex_wake(&notified_, 1);
}

void PiCondition::notify_all() {
  if (waiting_.load(std::memory_order_relaxed) == 0) return;
  notified_.fetch_add(1, std::memory_order_release);
  futex_wake(&notified_, INT_MAX);
}

}  // namespace linux_layer
