#include "settlement.h"

#include <algorithm>

namespace linux_layer {

std::uint64_t TimerSchedule::due_by(Clock::time_point now) const {
  if (now < start) return 0;
  return static_cast<std::uint64_t>((now - start) / period);
}

void WaitQueue::push_back(QueuedWait& wait) {
  wait.prev = last;
  wait.next = nullptr;
  (last ? last->next : first) = &wait;
  last = &wait;
  ++size;
  if (wait.deadline != Clock::time_point::max()) ++with_deadline;
}

void WaitQueue::unlink(QueuedWait& wait) {
  (wait.prev ? wait.prev->next : first) = wait.next;
  (wait.next ? wait.next->prev : last) = wait.prev;
  wait.prev = wait.next = nullptr;
  --size;
  if (wait.deadline != Clock::time_point::max()) --with_deadline;
}

namespace {

// Takes waits out of the queue into a settlement's chain, in the order
// their fate was decided.
class Settler {
 public:
  Settler(WaitQueue& queue, Settlement& settlement)
      : queue_(queue), settlement_(settlement), tail_(&settlement.settled) {}

  void settle(QueuedWait& wait, WaitOutcome outcome) {
    queue_.unlink(wait);
    wait.outcome = outcome;
    wait.next_settled = nullptr;
    *tail_ = &wait;
    tail_ = &wait.next_settled;
    ++(outcome == WaitOutcome::kReleased ? settlement_.released
                                         : settlement_.timed_out);
  }

  // One set at time `at`, to the waits still queued then.
  void set_at(Clock::time_point at, bool manual_reset, bool& set) {
    if (manual_reset) {
      for (QueuedWait* wait = queue_.first; wait != nullptr;) {
        QueuedWait* next = wait->next;
        settle(*wait, wait->deadline <= at ? WaitOutcome::kTimedOut
                                           : WaitOutcome::kReleased);
        wait = next;
      }
    } else {
      // Waits behind the head whose deadline passed are found when they
      // reach the head, or by the final sweep: they can take no set.
      while (!queue_.empty() && queue_.first->deadline <= at) {
        settle(*queue_.first, WaitOutcome::kTimedOut);
      }
      if (!queue_.empty()) {
        settle(*queue_.first, WaitOutcome::kReleased);
        return;
      }
    }
    if (set) {
      ++settlement_.merged;
    } else {
      set = true;
    }
  }

  void time_out_by(Clock::time_point now) {
    // The queue lives on its waiters' stacks, a cold line each: not walked
    // for nothing.
    if (queue_.with_deadline == 0) return;
    for (QueuedWait* wait = queue_.first; wait != nullptr;) {
      QueuedWait* next = wait->next;
      if (wait->deadline <= now) settle(*wait, WaitOutcome::kTimedOut);
      wait = next;
    }
  }

 private:
  WaitQueue& queue_;
  Settlement& settlement_;
  QueuedWait** tail_;
};

// The timer's first expiry not yet applied that falls due after `after`.
Clock::time_point first_due_after(const TimerSchedule& timer,
                                  Clock::time_point after) {
  const Clock::time_point next = timer.next_due();
  if (after < next) return next;
  return timer.start +
         timer.period * ((after - timer.start) / timer.period + 1);
}

// The earliest due time after `after` of any timer, and how many timers
// fall due then; Clock's maximum when there are no timers.
Clock::time_point earliest_due_after(std::span<const TimerSchedule> timers,
                                     Clock::time_point after,
                                     std::size_t& count) {
  Clock::time_point earliest = Clock::time_point::max();
  count = 0;
  for (const auto& t : timers) {
    const Clock::time_point due = first_due_after(t, after);
    if (due < earliest) {
      earliest = due;
      count = 1;
    } else if (due == earliest) {
      ++count;
    }
  }
  return earliest;
}

}  // namespace

Settlement apply_set(WaitQueue& queue, bool manual_reset, bool& set) {
  Settlement s;
  Settler(queue, s).set_at(Clock::time_point::min(), manual_reset, set);
  return s;
}

Settlement settle(std::span<TimerSchedule> timers, WaitQueue& queue,
                  bool manual_reset, bool& set, Clock::time_point now) {
  Settlement s;
  Settler settler(queue, s);
  // Expiry by expiry while anyone is queued: each may meet a different
  // queue, as deadlines pass between them.
  while (!queue.empty()) {
    const Clock::time_point due = next_due(timers);
    if (due > now) break;
    for (auto& t : timers) {
      if (t.next_due() != due) continue;
      ++t.applied;
      settler.set_at(due, manual_reset, set);
    }
  }
  // Nobody left: each further expiry sets the event or merges.
  std::uint64_t rest = 0;
  for (auto& t : timers) {
    if (t.next_due() > now) continue;
    const std::uint64_t by_now = t.due_by(now);
    rest += by_now - t.applied;
    t.applied = by_now;
  }
  if (rest > 0 && !set) {
    set = true;
    --rest;
  }
  s.merged += rest;
  settler.time_out_by(now);
  return s;
}

void predict_releases(std::span<const TimerSchedule> timers, WaitQueue& queue,
                      bool manual_reset) {
  std::size_t left = 0;
  Clock::time_point due =
      earliest_due_after(timers, Clock::time_point::min(), left);
  for (QueuedWait* wait = queue.first; wait != nullptr; wait = wait->next) {
    if (due == Clock::time_point::max() || wait->deadline <= due) {
      // Gone before that expiry, so it leaves it to the waits behind.
      wait->release_due = Clock::time_point::max();
      continue;
    }
    wait->release_due = due;
    if (!manual_reset && --left == 0) {
      due = earliest_due_after(timers, due, left);
    }
  }
}

Clock::time_point next_due(std::span<const TimerSchedule> timers) {
  Clock::time_point earliest = Clock::time_point::max();
  for (const auto& t : timers) earliest = std::min(earliest, t.next_due());
  return earliest;
}

std::uint64_t due_through(std::span<const TimerSchedule> timers,
                          Clock::time_point t) {
  std::uint64_t count = 0;
  for (const auto& timer : timers) {
    const std::uint64_t by_then = timer.due_by(t);
    if (by_then > timer.applied) count += by_then - timer.applied;
  }
  return count;
}

Clock::time_point nth_due(std::span<const TimerSchedule> timers,
                          std::uint64_t n) {
  if (timers.empty() || n == 0) return Clock::time_point::max();
  if (timers.size() == 1) {
    return timers[0].next_due() +
           timers[0].period * static_cast<Clock::rep>(n - 1);
  }
  // By any one timer's own n-th, at least n are due.
  Clock::time_point low = next_due(timers);
  Clock::time_point high = Clock::time_point::max();
  for (const auto& t : timers) {
    high = std::min(high,
                    t.next_due() + t.period * static_cast<Clock::rep>(n - 1));
  }
  while (low < high) {
    const Clock::time_point mid = low + (high - low) / 2;
    if (due_through(timers, mid) >= n) {
      high = mid;
    } else {
      low = mid + Clock::duration(1);
    }
  }
  return low;
}

}  // namespace linux_layer
