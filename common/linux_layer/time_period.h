// The timer device's range of periods, in milliseconds.
#pragma once

#include "windows_api.h"

namespace linux_layer {

inline constexpr UINT kPeriodMin = 1;
inline constexpr UINT kPeriodMax = 1000000;

inline constexpr bool period_in_range(UINT period) {
  return period >= kPeriodMin && period <= kPeriodMax;
}

// Before a sleep to a timer's due time: gives the calling thread the least
// timer slack the kernel offers (1 ns) while any resolution request is
// held, and its default again otherwise. A system call only on a change.
void follow_resolution_requests();

}  // namespace linux_layer
