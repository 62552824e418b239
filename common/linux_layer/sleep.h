// The layer's one sleep to an absolute deadline on the monotonic clock.
#pragma once

#include "clock.h"

namespace linux_layer {

// Blocks until the monotonic clock reaches deadline, whatever signals
// arrive; never returns early.
void sleep_until(Clock::time_point deadline);

}  // namespace linux_layer
