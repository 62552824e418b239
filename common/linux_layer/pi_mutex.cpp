#include "pi_mutex.h"

#include <cstdint>

#include "check_call.h"

namespace linux_layer {
namespace {

// Serialises the renewals of a forked child's first takes, which are rare:
// at most one per lock and generation. Itself renewed by every child's
// handler before any other lock can be taken there, and not held across a
// fork: it is taken inside locks that are. Made before main, so that no
// child has to allocate it, and never destroyed.
PiMutex* make_renewals() {
  auto* made = new PiMutex;
  renew_in_child(*made);
  return made;
}
PiMutex* const renewals = make_renewals();

}  // namespace

PiMutex::PiMutex() : generation_(fork_generation()) { init(); }

PiMutex::~PiMutex() { pthread_mutex_destroy(&mutex_); }

void PiMutex::init() {
  pthread_mutexattr_t attributes;
  check_call(pthread_mutexattr_init(&attributes), "pthread_mutexattr_init");
  check_call(pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT),
             "pthread_mutexattr_setprotocol");
  check_call(pthread_mutex_init(&mutex_, &attributes), "pthread_mutex_init");
  pthread_mutexattr_destroy(&attributes);
}

// The analysis cannot see into pthread: these two are its ground truth.
void PiMutex::lock_current() NO_THREAD_SAFETY_ANALYSIS {
  check_call(pthread_mutex_lock(&mutex_), "pthread_mutex_lock");
}

void PiMutex::unlock() NO_THREAD_SAFETY_ANALYSIS {
  check_call(pthread_mutex_unlock(&mutex_), "pthread_mutex_unlock");
}

void PiMutex::renew() {
  // Leans on glibc, not POSIX: the mutex may still read as held by a thread
  // that stayed behind in the parent, and pthread_mutex_init over it is
  // undefined there; glibc's only writes the mutex's words, allocating
  // nothing, so the child gets a free mutex.
  init();
  generation_.store(fork_generation(), std::memory_order_release);
}

void PiMutex::renew_once() {
  // Two threads of a child may both find the mutex old: one renews it, and
  // the other must not make it afresh again once the first holds it.
  PiLock lock(*renewals);
  if (generation_.load(std::memory_order_relaxed) != fork_generation()) renew();
}

// The analysis cannot tie the caller's PiLock to its mutex: the lock is held
// on entry and on return, as the declaration says.
bool PiCondition::wait_until(PiLock& lock, const Deadline& deadline)
    NO_THREAD_SAFETY_ANALYSIS {
  // Read under the lock: a notify after it changes the word, so the sleep
  // below cannot miss it.
  const std::uint32_t seen = notified_.load(std::memory_order_relaxed);
  ++waiting_;
  lock.unlock();
  const bool in_time = futex_wait(notified_, seen, deadline);
  lock.lock();
  --waiting_;
  return in_time;
}

// Relaxed: the waited-for state is ordered by the lock, and the word only
// has to change for the kernel to see a sleep as outdated.
void PiCondition::wake(int waiters) {
  notified_.fetch_add(1, std::memory_order_relaxed);
  futex_wake(&notified_, waiters);
}

}  // namespace linux_layer
