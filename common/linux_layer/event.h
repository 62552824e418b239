// The event object behind CreateEventA's handles, and the expiries of the
// timers that target it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "futex.h"
#include "kernel_object.h"
#include "pi_mutex.h"
#include "settlement.h"

namespace linux_layer {

class Event final : public KernelObject {
 public:
  Event(bool manual_reset, bool initially_set);

  // Auto-reset: releases the longest-blocked waiter and leaves the event
  // clear, or sets the event when none is blocked. Manual-reset: releases
  // every waiter and stays set. Does not block beyond the event's lock.
  void set();
  // Clears the event; waiters already released stay released.
  void reset();
  // Blocks until set or released, or until the deadline. An auto-reset
  // signal ends exactly one wait; false only when the deadline passed first.
  bool wait(const Deadline& deadline) override;

  // A periodic timer starts setting the event: expiry k at start + k *
  // period. Throws std::bad_alloc, leaving the event as it was.
  void attach_timer(UINT id, Clock::duration period, Clock::time_point start);
  // The timer stops: what fell due before now is applied, nothing after.
  void detach_timer(UINT id);
  // Timers set the event through its handle: once it is closed, what fell
  // due before now is applied, nothing after, and a timer attached later
  // sets nothing. Does not block beyond the event's lock.
  void handle_closed() override;

 private:
  // One blocked wait, on its waiter's stack. The waiter blocks on its own
  // word, outside the event's lock, until the earlier of its deadline and
  // armed_for, which is never later than the expiry that would release it
  // but for a poke on its way; whoever settles marks the word with the
  // wait's outcome, and a poke adds kPoke, so a change between the waiter's
  // last look and its sleep is never lost.
  struct Waiter : QueuedWait {
    FutexWord word{0};
    // Guarded by mutex_, like everything below but sleep_until (a waiter
    // names no event, so the analysis cannot check these).
    Clock::time_point armed_for = Clock::time_point::max();
    // armed_for, for its thread to read without the lock after a poke.
    std::atomic<Clock::rep> sleep_until{
        Clock::time_point::max().time_since_epoch().count()};
    // While places are counted (by_place_): its place in the queue is
    // place_ticket less released_, and the thread's set numbered risk_at
    // is the first that can bring its release before armed_for; it is
    // linked in the risk list of that number.
    std::uint64_t place_ticket = 0;
    std::uint64_t risk_at = 0;
    Waiter* risk_prev = nullptr;
    Waiter* risk_next = nullptr;
    bool in_risk_list = false;
  };
  static constexpr std::uint32_t kReleased = 1;
  static constexpr std::uint32_t kTimedOut = 2;
  // The event's own waiter took its release and left (see solo_).
  static constexpr std::uint32_t kClaimed = 4;
  static constexpr std::uint32_t kPoke = 8;
  static constexpr std::size_t kRiskLists = 64;
  static constexpr Clock::rep kSetSamples = 32;

  // Futex words to wake once the lock is dropped, so that no woken thread
  // waits for the one that woke it.
  class Wakes;

  // Settles up to now; returns the clock it read, or its minimum when
  // nothing could have changed and it read none.
  Clock::time_point settle_locked(Wakes& wakes, const Waiter* self)
      REQUIRES(mutex_);
  void hand_out(const Settlement& settlement, Wakes& wakes, const Waiter* self)
      REQUIRES(mutex_);
  void forget_other_generations() REQUIRES(mutex_);

  // Sets when the waiter's timer ends its sleep: at the expiry by which its
  // release is expected, given the sets lately seen, never after the one
  // that would release it. Without counted places its release_due must be
  // fresh.
  void arm_locked(Waiter& waiter, Clock::time_point now) REQUIRES(mutex_);
  // Self, awake, arms its own timer.
  void arm_self_locked(Wakes& wakes, Waiter& self, Clock::time_point now)
      REQUIRES(mutex_);
  // After a thread's set released a wait: pokes each wait whose release
  // now comes before its timer would end its sleep.
  void after_release_by_set_locked(Wakes& wakes, Clock::time_point now)
      REQUIRES(mutex_);
  // Predicts every wait's release, pokes those whose timer would end their
  // sleep too late and, while places are counted, files the others by risk.
  void arm_all_locked(Wakes& wakes, Clock::time_point now, const Waiter* self)
      REQUIRES(mutex_);
  // Arms the waiter and wakes it, to sleep again to its new time.
  void poke_locked(Wakes& wakes, Waiter& waiter, Clock::time_point now)
      REQUIRES(mutex_);
  // The place counts hold only while no queued wait has a deadline, which
  // can take it out of the middle of the queue; starts or stops them.
  void count_places_locked(Wakes& wakes, Clock::time_point now)
      REQUIRES(mutex_);
  void file_risk_locked(Waiter& waiter, std::uint64_t place) REQUIRES(mutex_);
  void unfile_risk_locked(Waiter& waiter) REQUIRES(mutex_);
  void note_release_by_set_locked(Clock::time_point now) REQUIRES(mutex_);
  // The event's own waiter for this wait when free, else none.
  Waiter* take_solo_locked() REQUIRES(mutex_);
  // Whether the waiter, armed and about to sleep, may claim its release
  // when its sleep times out, without the lock.
  bool may_claim_locked(const Waiter& self) const REQUIRES(mutex_);
  // Whether solo_ is linked: held by a wait, or claimed and not yet settled.
  bool solo_queued_locked() const REQUIRES(mutex_);
  // Before a settlement that precedes a timer's going: the solo waiter may
  // claim no more, and one that already claimed has its expiry applied by
  // that settlement, whose clock read comes after the claim.
  void end_claims_locked() REQUIRES(mutex_);
  // Debug builds: every queued wait sleeps no later than its release, or
  // has a poke on its way; counted places are the predicted ones.
  void check_armed_locked() REQUIRES(mutex_);

  PiMutex mutex_;
  const bool manual_reset_;
  bool set_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;  // its handle
  WaitQueue queue_ GUARDED_BY(mutex_);
  std::vector<TimerSchedule> timers_ GUARDED_BY(mutex_);
  // Before it no expiry falls due and no queued deadline passes: nothing
  // to settle.
  Clock::time_point next_change_ GUARDED_BY(mutex_) = Clock::time_point::max();
  // Waits released from the head of an auto-reset queue, and thread's sets
  // that released one; whether places are counted (see Waiter).
  std::uint64_t released_ GUARDED_BY(mutex_) = 0;
  std::uint64_t releases_by_set_ GUARDED_BY(mutex_) = 0;
  bool by_place_ GUARDED_BY(mutex_) = true;
  // By risk_at, modulo.
  std::array<Waiter*, kRiskLists> risk_lists_ GUARDED_BY(mutex_){};
  // When a thread's set last released a wait, and the mean interval between
  // such sets (zero until two have been seen).
  Clock::time_point last_release_by_set_ GUARDED_BY(mutex_) =
      Clock::time_point::min();
  Clock::duration release_by_set_interval_ GUARDED_BY(mutex_){0};
  Clock::rep release_by_set_samples_ GUARDED_BY(mutex_) = 0;
  // The fork generation timers_ and the queue are of.
  unsigned generation_ GUARDED_BY(mutex_);
  // A waiter that lives with the event, for one wait at a time. While it
  // heads the queue, armed for the next expiry, a sleep that times out then
  // is its release: its thread claims it on the word and returns without
  // the lock, leaving it queued for whoever next settles, which applies
  // that expiry to it. A stack waiter could not be left queued.
  Waiter solo_ GUARDED_BY(mutex_);
  // A wait holds solo_: taken under the lock; its release pairs with the
  // acquire there, so a new wait sees the waiter as the last one left it.
  std::atomic<bool> solo_taken_{false};
};

}  // namespace linux_layer
