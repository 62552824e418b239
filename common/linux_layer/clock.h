// The layer's one clock and its deadlines: every wait and sleep takes an
// absolute point on CLOCK_MONOTONIC, so an interrupted wait never ends
// early and a retry sleeps only what is left.
#pragma once

#include <time.h>

#include <chrono>
#include <optional>

#include "windows_api.h"

namespace linux_layer {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC

// A wait's end: none for INFINITE, else a point on the monotonic clock.
using Deadline = std::optional<Clock::time_point>;

// The point as a timespec of CLOCK_MONOTONIC: an absolute deadline for the
// kernel's waits.
inline timespec monotonic_timespec(Clock::time_point point) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      point.time_since_epoch())
                      .count();
  return {static_cast<time_t>(ns / 1'000'000'000),
          static_cast<long>(ns % 1'000'000'000)};
}

// The deadline dwMilliseconds from now, or none for INFINITE.
inline Deadline deadline_after(DWORD milliseconds) {
  if (milliseconds == INFINITE) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(milliseconds);
}

}  // namespace linux_layer
