#include "settlement.h"

#include <algorithm>

namespace linux_layer {

std::uint64_t TimerSchedule::due_by(Clock::time_point now) const {
  if (now < start) return 0;
  return static_cast<std::uint64_t>((now - start) / period);
}

Settlement apply_sets(std::uint64_t sets, std::size_t waiters,
                      bool manual_reset, bool& set) {
  Settlement s;
  if (sets == 0) return s;
  if (manual_reset) {
    // The first set releases everyone and leaves the event set; the rest
    // find it set.
    s.released = waiters;
    s.merged = set ? sets : sets - 1;
    set = true;
    return s;
  }
  s.released = static_cast<std::size_t>(
      std::min<std::uint64_t>(sets, static_cast<std::uint64_t>(waiters)));
  std::uint64_t left = sets - s.released;
  if (left > 0 && !set) {
    set = true;
    --left;
  }
  s.merged = left;
  return s;
}

Settlement settle(std::span<TimerSchedule> timers, std::size_t waiters,
                  bool manual_reset, bool& set, Clock::time_point now) {
  // Each set acts on the state the previous one left, and no set depends
  // on which timer made it, so the due order changes nothing but the
  // count: the sum over the timers is the whole story.
  std::uint64_t due = 0;
  for (auto& t : timers) {
    const std::uint64_t by_now = t.due_by(now);
    if (by_now > t.applied) {
      due += by_now - t.applied;
      t.applied = by_now;
    }
  }
  return apply_sets(due, waiters, manual_reset, set);
}

Clock::time_point next_due(std::span<const TimerSchedule> timers) {
  Clock::time_point earliest = Clock::time_point::max();
  for (const auto& t : timers) earliest = std::min(earliest, t.next_due());
  return earliest;
}

}  // namespace linux_layer
