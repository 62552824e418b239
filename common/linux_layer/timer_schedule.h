// A periodic timer's schedule, the one rule every timer of the layer keeps:
// expiry k (from 1) is due at start + k * period, whatever happened before.
#pragma once

#include <cstdint>

#include "clock.h"

namespace linux_layer {

struct TimerSchedule {
  UINT id;
  Clock::duration period;
  Clock::time_point start;
  std::uint64_t applied = 0;  // expiries delivered, or applied to an event

  // The earliest expiry not yet applied.
  Clock::time_point next_due() const {
    return start + period * static_cast<Clock::rep>(applied + 1);
  }
  // How many expiries are due at or before now.
  std::uint64_t due_by(Clock::time_point now) const;
};

}  // namespace linux_layer
