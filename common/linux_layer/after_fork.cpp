#include "after_fork.h"

#include <pthread.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "pi_mutex.h"

namespace linux_layer {
namespace {

// Fixed tables, so that neither registering nor forking allocates. A slot is
// claimed by its index, then published by its pointer; a fork sees only the
// published ones.
constexpr std::size_t kMost = 16;
std::array<std::atomic<PiMutex*>, kMost> held_locks{};
std::atomic<std::size_t> held_count{0};
std::array<std::atomic<PiMutex*>, kMost> renewed_locks{};
std::atomic<std::size_t> renewed_count{0};
std::array<std::atomic<void (*)()>, kMost> resets{};
std::atomic<std::size_t> reset_count{0};

std::size_t published(const std::atomic<std::size_t>& count) {
  const std::size_t n = count.load(std::memory_order_acquire);
  return n < kMost ? n : kMost;
}

std::size_t claim(std::atomic<std::size_t>& count) {
  const std::size_t index = count.fetch_add(1, std::memory_order_acq_rel);
  if (index >= kMost) {
    std::fprintf(stderr, "the layer registered more than %zu fork handlers\n",
                 kMost);
    std::abort();
  }
  return index;
}

// Serialises forks through the handlers below, which share what they took.
PiMutex* const forking = new PiMutex;
std::array<PiMutex*, kMost> taken GUARDED_BY(forking){};
std::size_t taken_count GUARDED_BY(forking) = 0;

// Only the locks published by now are held: one registered meanwhile was
// made in this generation, and renews itself in the child.
// The locks are held from this handler to the next, which the analysis
// cannot follow.
void before_fork() NO_THREAD_SAFETY_ANALYSIS {
  forking->lock();
  taken_count = 0;
  for (std::size_t i = 0; i < published(held_count); ++i) {
    if (PiMutex* lock = held_locks[i].load(std::memory_order_acquire)) {
      lock->lock();
      taken[taken_count++] = lock;
    }
  }
}

void in_parent() NO_THREAD_SAFETY_ANALYSIS {
  while (taken_count > 0) taken[--taken_count]->unlock();
  forking->unlock();
}

// In this order: every later step may take a lock, and each lock renews
// itself by the generation it sees.
// This leans on glibc, not on POSIX: renewing a lock calls
// pthread_mutex_init on a mutex that may be held (by this thread before the
// fork, or by one that stayed behind), which POSIX leaves undefined and does
// not count among the calls a child of a threaded process may make before
// exec. glibc's init only writes the mutex's words, allocating nothing and
// taking no lock, so the child gets a free mutex; and glibc's own fork
// resets its allocator's locks, so what runs in the child afterwards may
// allocate.
// The child's one thread reads what the parent's handler took under the
// lock it has just made afresh, unheld, which the analysis cannot follow.
void in_child() NO_THREAD_SAFETY_ANALYSIS {
  forks_counted.fetch_add(1, std::memory_order_relaxed);
  forking->renew();
  for (std::size_t i = 0; i < published(renewed_count); ++i) {
    if (PiMutex* lock = renewed_locks[i].load(std::memory_order_acquire))
      lock->renew();
  }
  while (taken_count > 0) taken[--taken_count]->renew();
  for (std::size_t i = 0; i < published(reset_count); ++i) {
    if (const auto reset = resets[i].load(std::memory_order_acquire)) reset();
  }
}

// One registration for the whole layer, so the order above is the order
// that runs, whatever order static initialisation takes.
[[maybe_unused]] const int installed =
    pthread_atfork(before_fork, in_parent, in_child);

}  // namespace

void hold_across_fork(PiMutex& lock) {
  held_locks[claim(held_count)].store(&lock, std::memory_order_release);
}

void renew_in_child(PiMutex& lock) {
  renewed_locks[claim(renewed_count)].store(&lock, std::memory_order_release);
}

void on_fork_child(void (*reset)()) {
  resets[claim(reset_count)].store(reset, std::memory_order_release);
}

}  // namespace linux_layer
