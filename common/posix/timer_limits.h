// The timer device's range of periods, in milliseconds.
#pragma once

#include "windows_api.h"

namespace posix_layer {

inline constexpr UINT kPeriodMin = 1;
inline constexpr UINT kPeriodMax = 1000000;

inline constexpr bool period_in_range(UINT period) {
  return period >= kPeriodMin && period <= kPeriodMax;
}

// True while any timeBeginPeriod request is held. Does not block.
bool resolution_requested();

}  // namespace posix_layer
