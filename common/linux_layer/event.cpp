#include "event.h"

#include <algorithm>
#include <array>
#include <new>

#include "after_fork.h"
#include "time_period.h"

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
  // Made afresh, the parent's storage left unfreed: a thread amid growing it
  // at the fork may have freed the old storage and not yet stored the new.
  new (&timers_) std::vector<TimerSchedule>;
  queue_ = WaitQueue{};
  next_change_ = Clock::time_point::max();
}

Clock::time_point Event::settle_locked(Wakes& wakes, const Waiter* self) {
  forget_other_generations();
  // No timer and no deadline: nothing changes with the clock, so a set
  // between threads reads none.
  if (next_change_ == Clock::time_point::max()) return Clock::time_point::min();
  const Clock::time_point now = Clock::now();
  if (now < next_change_) return now;
  hand_out(settle(timers_, queue_, manual_reset_, set_, now), wakes, self);
  next_change_ = next_due(timers_);
  for (const QueuedWait* wait = queue_.first; wait != nullptr;
       wait = wait->next) {
    next_change_ = std::min(next_change_, wait->deadline);
  }
  return now;
}

void Event::hand_out(const Settlement& settlement, Wakes& wakes,
                     const Waiter* self) {
  for (QueuedWait* wait = settlement.settled; wait != nullptr;) {
    QueuedWait* const next = wait->next_settled;
    auto& waiter = static_cast<Waiter&>(*wait);
    const bool released = wait->outcome == WaitOutcome::kReleased;
    const void* word = &waiter.word;
    waiter.word.fetch_or(released ? kReleased : kTimedOut,
                         std::memory_order_release);
    // From here on the waiter may return at any time: only its address is
    // used, and the kernel merely hashes it. A wait that timed out needs no
    // wake: its waiter sleeps no later than its deadline, which has passed.
    if (released && &waiter != self) wakes.add(word);
    wait = next;
  }
}

void Event::arm_locked(Wakes& wakes, const Waiter* self) {
  if (queue_.empty()) return;
  predict_releases(timers_, queue_, manual_reset_);
  for (QueuedWait* wait = queue_.first; wait != nullptr; wait = wait->next) {
    auto& waiter = static_cast<Waiter&>(*wait);
    const auto was = std::min(waiter.deadline, waiter.armed_for);
    waiter.armed_for = waiter.release_due;
    // A time that moved later costs the waiter one early look; one that
    // moved earlier must be told, or its release would wait for it.
    if (&waiter == self || std::min(waiter.deadline, waiter.armed_for) >= was) {
      continue;
    }
    waiter.word.fetch_add(kPoke, std::memory_order_relaxed);
    wakes.add(&waiter.word);
  }
}

void Event::set() {
  Wakes wakes;
  std::lock_guard lock(mutex_);
  settle_locked(wakes, nullptr);
  // Hands the wake to the first waiter at once, as Windows does: the event
  // stays clear, so the next set is kept for the next wait instead of
  // merging into this one.
  const Settlement s = apply_set(queue_, manual_reset_, set_);
  hand_out(s, wakes, nullptr);
  if (s.released > 0) arm_locked(wakes, nullptr);
}

void Event::reset() {
  Wakes wakes;
  std::lock_guard lock(mutex_);
  settle_locked(wakes, nullptr);
  set_ = false;
}

void Event::attach_timer(UINT id, Clock::duration period,
                         Clock::time_point start) {
  Wakes wakes;
  std::lock_guard lock(mutex_);
  settle_locked(wakes, nullptr);
  if (closed_) return;
  timers_.push_back(TimerSchedule{id, period, start});
  next_change_ = std::min(next_change_, timers_.back().next_due());
  arm_locked(wakes, nullptr);
}

void Event::detach_timer(UINT id) {
  Wakes wakes;
  std::lock_guard lock(mutex_);
  settle_locked(wakes, nullptr);
  std::erase_if(timers_, [id](const TimerSchedule& t) { return t.id == id; });
  arm_locked(wakes, nullptr);
}

void Event::handle_closed() {
  Wakes wakes;
  std::lock_guard lock(mutex_);
  settle_locked(wakes, nullptr);
  closed_ = true;
  if (timers_.empty()) return;
  timers_.clear();
  arm_locked(wakes, nullptr);
}

bool Event::wait(const Deadline& deadline) {
  Wakes wakes;
  std::unique_lock lock(mutex_);
  auto now = settle_locked(wakes, nullptr);
  if (set_) {
    if (!manual_reset_) set_ = false;
    return true;
  }
  if (deadline) {
    if (now == Clock::time_point::min()) now = Clock::now();
    if (now >= *deadline) return false;
  }
  Waiter self;
  if (deadline) self.deadline = *deadline;
  queue_.push_back(self);
  next_change_ = std::min(next_change_, self.deadline);
  for (;;) {
    arm_locked(wakes, &self);
    const auto until = std::min(self.deadline, self.armed_for);
    const bool timer_bound = self.armed_for != Clock::time_point::max();
    // Read under the lock: an outcome or a poke after it changes the word,
    // so the sleep below cannot miss it.
    const std::uint32_t seen = self.word.load(std::memory_order_relaxed);
    lock.unlock();
    wakes.run();
    if (timer_bound) follow_resolution_requests();
    futex_wait(self.word, seen,
               until == Clock::time_point::max() ? Deadline() : until);
    const std::uint32_t word = self.word.load(std::memory_order_acquire);
    if ((word & (kReleased | kTimedOut)) != 0) return (word & kReleased) != 0;
    // An expiry came due, a deadline passed, or a poke: settle for all.
    lock.lock();
    settle_locked(wakes, &self);
    if (self.outcome != WaitOutcome::kQueued) {
      return self.outcome == WaitOutcome::kReleased;
    }
  }
}

}  // namespace linux_layer
