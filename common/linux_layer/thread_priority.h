// What SetThreadPriority's levels mean in the kernel's scheduling classes.
#pragma once

#include <sys/types.h>

#include "windows_api.h"

namespace linux_layer {

// True for the levels SetThreadPriority takes. Does not block.
bool is_thread_priority(int level);

// Puts thread tid at level: the raised levels real-time below the timer
// service where the process may, else a low nice and a short slice; the
// lowered ones a higher nice, or SCHED_BATCH. False when the kernel grants
// nothing, or the level is not one SetThreadPriority takes.
bool apply_thread_priority(pid_t tid, int level);

}  // namespace linux_layer
