// How the layer places its threads in the kernel's scheduling classes: the
// rights the process holds, and the two ways a thread can be raised.
#pragma once

#include <sys/types.h>

namespace posix_layer {

// The highest real-time priority this process may ask for: the policy's
// maximum with CAP_SYS_NICE, else RLIMIT_RTPRIO; 0 when it may use none.
// Does not block. A cgroup may still refuse it: callers try, then fall back.
int highest_realtime_priority();

// The lowest nice value this process may set: -20 with CAP_SYS_NICE, else
// what RLIMIT_NICE allows. Does not block.
int lowest_nice_allowed();

// The nice value normal threads have: the main thread's. Does not block.
int normal_nice();

// Puts thread tid under a real-time policy at priority. False when the
// kernel refuses; the thread is then unchanged.
bool set_realtime(pid_t tid, int policy, int priority);

// Puts thread tid in the normal class at nice, with the kernel's shortest
// slice when short_slice (kernels without custom slices: nice alone). False
// when even the nice value is refused; the thread is then unchanged.
bool set_fair(pid_t tid, int nice, bool short_slice);

// The kernel's id of the calling thread. Does not block.
pid_t current_tid();

}  // namespace posix_layer
