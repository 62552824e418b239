#include "event.h"

#include <array>

#include "after_fork.h"
#include "timer_limits.h"

namespace linux_layer {

class Event::Wakes {
 public:
  Wakes() = default;
  // Declared before the lock, so it runs after the lock is dropped.
  ~Wakes() { run(); }
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;

  void add(const void* word) {
    // More than a handful at once (manual reset, many waiters) is rare:
    // those are woken at once, under the lock.
    if (count_ == words_.size()) {
      futex_wake(word, 1);
      return;
    }
    words_[count_++] = word;
  }
  void run() {
    for (std::size_t i = 0; i < count_; ++i) futex_wake(words_[i], 1);
    count_ = 0;
  }

 private:
  std::array<const void*, 4> words_{};
  std::size_t count_ = 0;
};

Event::Event(bool manual_reset, bool initially_set)
    : manual_reset_(manual_reset),
      set_(initially_set),
      generation_(fork_generation()) {}

void Event::forget_other_generations() {
  if (generation_ == fork_generation()) return;
  // A forked child: the waiters' threads and the timers stayed behind.
  generation_ = fork_generation();
  timers_.clear();
  next_due_ = Clock::time_point::max();
  first_ = last_ = nullptr;
  waiters_ = 0;
}

void Event::settle_locked(Wakes& wakes, const Waiter* self) {
  forget_other_generations();
  if (timers_.empty()) return;
  const auto now = Clock::now();
  if (now < next_due_) return;
  const Settlement s = settle(timers_, waiters_, manual_reset_, set_, now);
  release_first(s.released, wakes, self);
  next_due_ = next_due(timers_);
}

void Event::release_first(std::size_t count, Wakes& wakes, const Waiter* self) {
  for (; count > 0; --count) {
    Waiter& waiter = *first_;
    unlink(waiter);
    const void* word = &waiter.word;
    waiter.word.fetch_or(kReleased, std::memory_order_release);
    // From here on the waiter may return at any time: only its address is
    // used, and the kernel merely hashes it.
    if (&waiter != self) wakes.add(word);
  }
}

void Event::arm_head(Wakes& wakes) {
  // Only the waiter the next expiry will release sleeps until it; the
  // others sleep to their own deadlines. A new head, or a new next expiry,
  // is told with a poke.
  if (first_ == nullptr || timers_.empty()) return;
  if (first_->armed_for == next_due_) return;
  first_->armed_for = next_due_;
  first_->word.fetch_add(kPoke, std::memory_order_relaxed);
  wakes.add(&first_->word);
}

Deadline Event::sleep_target(Waiter& self, const Deadline& deadline) {
  if (&self != first_ || timers_.empty()) {
    self.armed_for = Clock::time_point::max();
    return deadline;
  }
  self.armed_for = next_due_;
  if (deadline && *deadline < next_due_) return deadline;
  return next_due_;
}

void Event::unlink(Waiter& waiter) {
  (waiter.prev ? waiter.prev->next : first_) = waiter.next;
  (waiter.next ? waiter.next->prev : last_) = waiter.prev;
  waiter.prev = waiter.next = nullptr;
  --waiters_;
}

void Event::set() {
  Wakes wakes;
  std::lock_guard lock(mutex_);
  settle_locked(wakes, nullptr);
  // Hands the wake to the first waiter at once, as Windows does: the event
  // stays clear, so the next set is kept for the next wait instead of
  // merging into this one.
  const Settlement s = apply_sets(1, waiters_, manual_reset_, set_);
  release_first(s.released, wakes, nullptr);
  arm_head(wakes);
}

void Event::reset() {
  Wakes wakes;
  std::lock_guard lock(mutex_);
  settle_locked(wakes, nullptr);
  set_ = false;
  arm_head(wakes);
}

void Event::attach_timer(UINT id, Clock::duration period,
                         Clock::time_point start) {
  Wakes wakes;
  std::lock_guard lock(mutex_);
  settle_locked(wakes, nullptr);
  timers_.push_back(TimerSchedule{id, period, start});
  next_due_ = next_due(timers_);
  arm_head(wakes);
}

void Event::detach_timer(UINT id) {
  Wakes wakes;
  std::lock_guard lock(mutex_);
  settle_locked(wakes, nullptr);
  std::erase_if(timers_, [id](const TimerSchedule& t) { return t.id == id; });
  next_due_ = next_due(timers_);
  arm_head(wakes);
}

bool Event::wait(const Deadline& deadline) {
  Wakes wakes;
  std::unique_lock lock(mutex_);
  settle_locked(wakes, nullptr);
  if (set_) {
    if (!manual_reset_) set_ = false;
    arm_head(wakes);
    return true;
  }
  if (deadline && Clock::now() >= *deadline) {
    arm_head(wakes);
    return false;
  }
  Waiter self;
  self.prev = last_;
  (last_ ? last_->next : first_) = &self;
  last_ = &self;
  ++waiters_;
  for (;;) {
    const Deadline until = sleep_target(self, deadline);
    const bool timer_bound = self.armed_for != Clock::time_point::max();
    arm_head(wakes);
    // Read under the lock: a release or poke after it changes the word, so
    // the sleep below cannot miss it.
    const std::uint32_t seen = self.word.load(std::memory_order_relaxed);
    lock.unlock();
    wakes.run();
    if (timer_bound) follow_resolution_requests();
    futex_wait(self.word, seen, until);
    if ((self.word.load(std::memory_order_acquire) & kReleased) != 0) {
      return true;
    }
    // The next expiry came due, a poke, or the deadline: look again.
    lock.lock();
    settle_locked(wakes, &self);
    if ((self.word.load(std::memory_order_acquire) & kReleased) != 0) {
      arm_head(wakes);
      return true;
    }
    if (deadline && Clock::now() >= *deadline) {
      // Still queued, so no set was handed to this wait: none is lost.
      unlink(self);
      arm_head(wakes);
      return false;
    }
  }
}

}  // namespace linux_layer
