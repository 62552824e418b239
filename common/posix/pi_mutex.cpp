/*
 * Wraps pthread mutexes and condition variables so that std::unique_lock can drive them. Each
 * constructor sets up an attribute object, initialises its primitive from it and destroys it
 * again, which leaves the primitive unaffected. Pthread calls return their error instead of
 * setting errno, so check takes that result directly and ends the process on a nonzero one.
 */
#include "pi_mutex.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace posix_layer {
namespace {

// Errors of the second tier: a lock call that cannot fail and did.
void check(int error, const char* call) {
  if (error == 0) return;
  std::fprintf(stderr, "%s failed: %s\n", call, std::strerror(error));
  std::abort();
}

}  // namespace

PiMutex::PiMutex() {
  pthread_mutexattr_t attributes;
  check(pthread_mutexattr_init(&attributes), "pthread_mutexattr_init");
  check(pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT),
        "pthread_mutexattr_setprotocol");
  check(pthread_mutex_init(&mutex_, &attributes), "pthread_mutex_init");
  pthread_mutexattr_destroy(&attributes);
}

PiMutex::~PiMutex() { pthread_mutex_destroy(&mutex_); }

void PiMutex::lock() {
  check(pthread_mutex_lock(&mutex_), "pthread_mutex_lock");
}

void PiMutex::unlock() {
  check(pthread_mutex_unlock(&mutex_), "pthread_mutex_unlock");
}

PiCondition::PiCondition() {
  pthread_condattr_t attributes;
  check(pthread_condattr_init(&attributes), "pthread_condattr_init");
  // Deadlines are on the monotonic clock, as every wait of the layer's.
  check(pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC),
        "pthread_condattr_setclock");
  check(pthread_cond_init(&cond_, &attributes), "pthread_cond_init");
  pthread_condattr_destroy(&attributes);
}

PiCondition::~PiCondition() { pthread_cond_destroy(&cond_); }

void PiCondition::wait(std::unique_lock<PiMutex>& lock) {
  // The caller must hold the lock. Pthread releases and retakes the native mutex underneath, so
  // the unique_lock counts as owning it throughout.
  check(pthread_cond_wait(&cond_, lock.mutex()->native()), "pthread_cond_wait");
}

bool PiCondition::wait_until(std::unique_lock<PiMutex>& lock,
                             Clock::time_point deadline) {
  const timespec until = monotonic_timespec(deadline);
  const int error =
      pthread_cond_timedwait(&cond_, lock.mutex()->native(), &until);
  // A timeout is the one error that is an ordinary outcome. The mutex is held again here too, so
  // the caller can test its condition after false as well as after true.
  if (error == ETIMEDOUT) return false;
  check(error, "pthread_cond_timedwait");
  return true;
}

void PiCondition::notify_one() {
  check(pthread_cond_signal(&cond_), "pthread_cond_signal");
}

void PiCondition::notify_all() {
  check(pthread_cond_broadcast(&cond_), "pthread_cond_broadcast");
}

}  // namespace posix_layer
