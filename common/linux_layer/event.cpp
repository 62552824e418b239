#include "event.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <cmath>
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
    // More at once (manual reset, a crowd's first poke) is rare: those are
    // woken at once, under the lock.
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
  std::array<const void*, 32> words_{};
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
  by_place_ = true;
  risk_lists_ = {};
  // No wait is left amid its own, and the child's threads may take it.
  new (&solo_) Waiter;
  solo_taken_.store(false, std::memory_order_relaxed);
}

Clock::time_point Event::settle_locked(Wakes& wakes, const Waiter* self) {
  forget_other_generations();
  // No timer and no deadline: nothing changes with the clock, so a set
  // between threads reads none.
  if (next_change_ == Clock::time_point::max()) return Clock::time_point::min();
  const Clock::time_point now = Clock::now();
  if (now < next_change_) return now;
  hand_out(settle(timers_, queue_, manual_reset_, set_, now), wakes, self);
  count_places_locked(wakes, now);
  next_change_ = next_due(timers_);
  if (queue_.with_deadline == 0) return now;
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
    unfile_risk_locked(waiter);
    if (released && !manual_reset_) ++released_;
    const void* word = &waiter.word;
    // Pairs with the acquire load in wait, after its sleep: a waiter that
    // returns without the lock sees its wait unlinked and its outcome.
    const std::uint32_t before = waiter.word.fetch_or(
        released ? kReleased : kTimedOut, std::memory_order_release);
    // From here on the waiter may return at any time: only its address is
    // used, and the kernel merely hashes it. A wait that timed out needs no
    // wake: its waiter sleeps no later than its deadline, which has passed.
    // A claimed one has no thread left in it to wake.
    if (released && &waiter != self && (before & kClaimed) == 0)
      wakes.add(word);
    wait = next;
  }
}

namespace {

// The sets' rate, a second, from the mean interval between them and the
// time since the last: 0 while fewer than two are known.
double sets_per_second(Clock::duration mean_interval, Clock::time_point last,
                       Clock::time_point now) {
  if (mean_interval == Clock::duration::zero()) return 0;
  return 1 / std::chrono::duration<double>(std::max(mean_interval, now - last))
                 .count();
}

// Of the expiries not yet applied, the number by which `place` releases
// (sets and expiries) are expected, at `sets` a second: never more than
// `place`, at which the expiries alone release it.
std::uint64_t expected_expiries(std::span<const TimerSchedule> timers,
                                std::uint64_t place, double sets,
                                Clock::time_point now) {
  if (sets <= 0) return place;
  double expiries_per_second = 0;
  for (const auto& t : timers) {
    expiries_per_second += 1 / std::chrono::duration<double>(t.period).count();
  }
  const double spacing = 1 / expiries_per_second;
  const double to_first =
      std::chrono::duration<double>(next_due(timers) - now).count();
  // By the j-th expiry: j expiries, and sets over to_first + (j-1) spacing.
  const double j =
      (static_cast<double>(place) - sets * to_first + sets * spacing) /
      (1 + sets * spacing);
  return static_cast<std::uint64_t>(
      std::clamp(std::ceil(j), 1.0, static_cast<double>(place)));
}

}  // namespace

void Event::arm_locked(Waiter& waiter, Clock::time_point now) {
  unfile_risk_locked(waiter);
  Clock::time_point at = Clock::time_point::max();
  std::uint64_t place = 0;
  if (timers_.empty()) {
    // Only a thread's set releases a wait, and it wakes it.
  } else if (manual_reset_) {
    // Every wait takes the next expiry, which no set moves: a set releases
    // them all.
    at = next_due(timers_);
  } else if (by_place_) {
    place = waiter.place_ticket - released_;
  } else if (waiter.release_due != Clock::time_point::max()) {
    // Of waits that no deadline ends, the place whose expiry it takes.
    place = due_through(timers_, waiter.release_due);
  }
  if (place > 0) {
    assert(now != Clock::time_point::min());  // a reading of the clock
    const double sets =
        sets_per_second(release_by_set_interval_, last_release_by_set_, now);
    // The expiry by which its release is expected: were it armed earlier,
    // it would look in vain; later, a set would have to poke it.
    at = nth_due(timers_, expected_expiries(timers_, place, sets, now));
  }
  waiter.armed_for = at;
  waiter.sleep_until.store(at.time_since_epoch().count(),
                           std::memory_order_relaxed);
  if (place > 0 && by_place_) file_risk_locked(waiter, place);
}

void Event::arm_self_locked(Wakes& wakes, Waiter& self, Clock::time_point now) {
  // Without counted places, its own release is found by predicting all.
  if (!by_place_ && !manual_reset_) arm_all_locked(wakes, now, &self);
  arm_locked(self, now);
}

void Event::file_risk_locked(Waiter& waiter, std::uint64_t place) {
  // Each set brings its release one expiry earlier (no deadline can give an
  // expiry back); it is at risk once the release falls before armed_for.
  const std::uint64_t before =
      due_through(timers_, waiter.armed_for - Clock::duration(1));
  assert(before < place);
  waiter.risk_at = releases_by_set_ + (place - before);
  Waiter*& head = risk_lists_[waiter.risk_at % kRiskLists];
  waiter.risk_prev = nullptr;
  waiter.risk_next = head;
  if (head != nullptr) head->risk_prev = &waiter;
  head = &waiter;
  waiter.in_risk_list = true;
}

void Event::unfile_risk_locked(Waiter& waiter) {
  if (!waiter.in_risk_list) return;
  (waiter.risk_prev ? waiter.risk_prev->risk_next
                    : risk_lists_[waiter.risk_at % kRiskLists]) =
      waiter.risk_next;
  if (waiter.risk_next) waiter.risk_next->risk_prev = waiter.risk_prev;
  waiter.risk_prev = waiter.risk_next = nullptr;
  waiter.in_risk_list = false;
}

void Event::poke_locked(Wakes& wakes, Waiter& waiter, Clock::time_point now) {
  // Armed here, so that its thread sleeps again without the lock.
  arm_locked(waiter, now);
  // Pairs with the acquire load in wait, before it reads sleep_until.
  const std::uint32_t before =
      waiter.word.fetch_add(kPoke, std::memory_order_release);
  if ((before & kClaimed) == 0) wakes.add(&waiter.word);
}

void Event::after_release_by_set_locked(Wakes& wakes, Clock::time_point now) {
  ++releases_by_set_;
  if (timers_.empty()) return;  // no wait has a time to keep
  note_release_by_set_locked(now);
  if (!by_place_) {
    arm_all_locked(wakes, now, nullptr);
    return;
  }
  // Only the waits filed under this set's number can be at risk; one whose
  // own timer has already ended its sleep is not. A poked wait is filed
  // again under a later number.
  for (Waiter* w = risk_lists_[releases_by_set_ % kRiskLists]; w != nullptr;) {
    Waiter* const next = w->risk_next;
    if (w->risk_at == releases_by_set_) {
      if (w->armed_for > now) {
        poke_locked(wakes, *w, now);
      } else {
        unfile_risk_locked(*w);
      }
    }
    w = next;
  }
}

void Event::arm_all_locked(Wakes& wakes, Clock::time_point now,
                           const Waiter* self) {
  if (queue_.empty() || timers_.empty()) return;
  predict_releases(timers_, queue_, manual_reset_);
  for (QueuedWait* wait = queue_.first; wait != nullptr; wait = wait->next) {
    auto& waiter = static_cast<Waiter&>(*wait);
    if (&waiter == self) continue;
    // A timer that ends the sleep early costs the waiter one look; one that
    // ends it after the release must be told, or the release would wait
    // for another thread.
    if (waiter.release_due < std::min(waiter.deadline, waiter.armed_for)) {
      poke_locked(wakes, waiter, now);
    } else if (by_place_ && !manual_reset_) {
      unfile_risk_locked(waiter);
      if (waiter.armed_for > now) {
        file_risk_locked(waiter, waiter.place_ticket - released_);
      }
    }
  }
}

void Event::count_places_locked(Wakes& wakes, Clock::time_point now) {
  if (manual_reset_) return;
  if (by_place_ && queue_.with_deadline > 0) {
    by_place_ = false;
    for (auto& head : risk_lists_) {
      while (head != nullptr) unfile_risk_locked(*head);
    }
  } else if (!by_place_ && queue_.with_deadline == 0) {
    by_place_ = true;
    std::uint64_t place = 0;
    for (QueuedWait* wait = queue_.first; wait != nullptr; wait = wait->next) {
      static_cast<Waiter*>(wait)->place_ticket = released_ + ++place;
    }
    arm_all_locked(wakes, now, nullptr);
  }
}

void Event::note_release_by_set_locked(Clock::time_point now) {
  if (last_release_by_set_ != Clock::time_point::min()) {
    const Clock::duration since = now - last_release_by_set_;
    // The mean of the first few, then a moving mean of about as many.
    if (release_by_set_samples_ < kSetSamples) ++release_by_set_samples_;
    release_by_set_interval_ +=
        (since - release_by_set_interval_) / release_by_set_samples_;
  }
  last_release_by_set_ = now;
}

Event::Waiter* Event::take_solo_locked() {
  // Acquire: pairs with the release of the wait that last held it.
  if (solo_taken_.load(std::memory_order_acquire)) return nullptr;
  if (solo_queued_locked()) return nullptr;  // claimed, not yet settled
  solo_taken_.store(true, std::memory_order_relaxed);
  // Afresh, its word too: a late wake of its last wait costs a new one at
  // most a look.
  new (&solo_) Waiter;
  return &solo_;
}

bool Event::may_claim_locked(const Waiter& self) const {
  // At the head of an auto-reset queue, the next expiry releases it unless
  // a set comes first, which marks its word; so does a poke. A deadline at
  // or before that expiry would end the wait instead.
  return &self == &solo_ && !manual_reset_ && queue_.first == &self &&
         !timers_.empty() && self.armed_for == next_due(timers_) &&
         self.deadline > self.armed_for;
}

bool Event::solo_queued_locked() const {
  return solo_.prev != nullptr || queue_.first == &solo_;
}

void Event::end_claims_locked() {
  if (!solo_queued_locked()) return;
  // A change of its word: a sleep that times out after this claims nothing.
  // One that claimed before it had passed its expiry, so the clock read
  // after it, by the settlement that follows, applies that expiry. Acquire:
  // pairs with the claim's release.
  solo_.word.fetch_add(kPoke, std::memory_order_acq_rel);
}

void Event::check_armed_locked() {
#ifndef NDEBUG
  std::size_t size = 0, with_deadline = 0;
  for (const QueuedWait* wait = queue_.first; wait != nullptr;
       wait = wait->next) {
    ++size;
    if (wait->deadline != Clock::time_point::max()) ++with_deadline;
  }
  assert(size == queue_.size && with_deadline == queue_.with_deadline);
  if (timers_.empty()) return;
  predict_releases(timers_, queue_, manual_reset_);
  for (const QueuedWait* wait = queue_.first; wait != nullptr;
       wait = wait->next) {
    const auto& waiter = static_cast<const Waiter&>(*wait);
    assert(std::min(waiter.deadline, waiter.armed_for) <= waiter.release_due);
    assert(manual_reset_ || !by_place_ ||
           waiter.release_due ==
               nth_due(timers_, waiter.place_ticket - released_));
  }
#endif
}

void Event::set() {
  Wakes wakes;
  PiLock lock(mutex_);
  const auto now = settle_locked(wakes, nullptr);
  // Hands the wake to the first waiter at once, as Windows does: the event
  // stays clear, so the next set is kept for the next wait instead of
  // merging into this one.
  const Settlement s = apply_set(queue_, manual_reset_, set_);
  hand_out(s, wakes, nullptr);
  // Manual reset: nobody is left queued.
  if (s.released > 0 && !manual_reset_) {
    after_release_by_set_locked(wakes, now);
    // The head it released may have been the last wait with a deadline.
    count_places_locked(wakes, now);
  }
  check_armed_locked();
}

void Event::reset() {
  Wakes wakes;
  PiLock lock(mutex_);
  settle_locked(wakes, nullptr);
  set_ = false;
}

void Event::attach_timer(UINT id, Clock::duration period,
                         Clock::time_point start) {
  Wakes wakes;
  PiLock lock(mutex_);
  auto now = settle_locked(wakes, nullptr);
  if (closed_) return;
  // The waiters are armed from now, which a quiet event did not read.
  if (now == Clock::time_point::min()) now = Clock::now();
  timers_.push_back(TimerSchedule{id, period, start});
  next_change_ = std::min(next_change_, timers_.back().next_due());
  arm_all_locked(wakes, now, nullptr);
  check_armed_locked();
}

void Event::detach_timer(UINT id) {
  Wakes wakes;
  PiLock lock(mutex_);
  end_claims_locked();
  const auto now = settle_locked(wakes, nullptr);
  std::erase_if(timers_, [id](const TimerSchedule& t) { return t.id == id; });
  // Releases only move later, and the risks are counted afresh.
  arm_all_locked(wakes, now, nullptr);
  check_armed_locked();
}

void Event::handle_closed() {
  Wakes wakes;
  PiLock lock(mutex_);
  end_claims_locked();
  const auto now = settle_locked(wakes, nullptr);
  closed_ = true;
  if (timers_.empty()) return;
  timers_.clear();
  // As a detach of every timer: releases only move later.
  arm_all_locked(wakes, now, nullptr);
  check_armed_locked();
}

bool Event::wait(const Deadline& deadline) {
  Wakes wakes;
  PiLock lock(mutex_);
  auto now = settle_locked(wakes, nullptr);
  if (set_) {
    if (!manual_reset_) set_ = false;
    return true;
  }
  if (deadline) {
    if (now == Clock::time_point::min()) now = Clock::now();
    if (now >= *deadline) return false;
  }
  Waiter on_stack;
  Waiter* const solo = take_solo_locked();
  Waiter& self = solo != nullptr ? *solo : on_stack;
  // Release: pairs with the acquire in take_solo_locked.
  const auto leave = [&](bool released) {
    if (solo != nullptr) solo_taken_.store(false, std::memory_order_release);
    return released;
  };
  if (deadline) self.deadline = *deadline;
  queue_.push_back(self);
  count_places_locked(wakes, now);
  if (by_place_) self.place_ticket = released_ + queue_.size;
  next_change_ = std::min(next_change_, self.deadline);
  for (;;) {
    arm_self_locked(wakes, self, now);
    check_armed_locked();
    // Read under the lock: an outcome or a poke after it changes the word,
    // so the sleep below cannot miss it.
    std::uint32_t seen = self.word.load(std::memory_order_relaxed);
    bool may_claim = may_claim_locked(self);
    lock.unlock();
    wakes.run();
    for (;;) {
      const Clock::time_point until =
          std::min(self.deadline,
                   Clock::time_point(Clock::duration(
                       self.sleep_until.load(std::memory_order_relaxed))));
      if (until != Clock::time_point::max()) follow_resolution_requests();
      const bool woken =
          futex_wait(self.word, seen,
                     until == Clock::time_point::max() ? Deadline() : until);
      // Pairs with the release fetch_or in hand_out, and with the release
      // fetch_add in poke_locked: the outcome, or the time it was armed
      // for, is seen.
      std::uint32_t word = self.word.load(std::memory_order_acquire);
      if ((word & (kReleased | kTimedOut)) != 0) {
        assert(self.outcome != WaitOutcome::kQueued && self.prev == nullptr &&
               self.next == nullptr && !self.in_risk_list);
        return leave((word & kReleased) != 0);
      }
      // Its own time came: an expiry, its deadline, or an early look.
      if (!woken) {
        // Unchanged since it was armed for the next expiry, which has come:
        // its release, which whoever settles next applies to it. Acquire
        // and release: a set or poke that finds the claim sees it made.
        if (may_claim && word == seen &&
            self.word.compare_exchange_strong(word, seen | kClaimed,
                                              std::memory_order_acq_rel)) {
          return leave(true);
        }
        break;
      }
      // A poke: sleep to the time it was armed for; or a wake for nothing.
      // What it was armed for may have changed: no claim until it is
      // armed again under the lock.
      seen = word;
      may_claim = false;
    }
    lock.lock();
    now = settle_locked(wakes, &self);
    if (self.outcome != WaitOutcome::kQueued) {
      assert(queue_.first != &self && self.prev == nullptr &&
             self.next == nullptr && !self.in_risk_list);
      check_armed_locked();
      return leave(self.outcome == WaitOutcome::kReleased);
    }
  }
}

}  // namespace linux_layer
