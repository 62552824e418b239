// How the layer places its threads in the kernel's scheduling classes: the
// rights the process holds, and the two ways a thread can be raised.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace posix_layer {

// A thread's place in the scheduler, as sched_getattr(2) reports it.
struct ThreadSched {
  int policy = -1;             // SCHED_OTHER, SCHED_FIFO, SCHED_RR, ...
  int priority = 0;            // real-time priority; 0 in the normal class
  int nice = 0;                // normal class only
  std::uint64_t slice_ns = 0;  // normal class: its slice (0: kernel too old)
};

// Thread tid's scheduling (0: the caller); policy -1 when it cannot be read.
ThreadSched read_sched(pid_t tid);

// Gives thread tid (0: the caller) that scheduling, slice included when
// nonzero. False when the kernel refuses; the thread is then unchanged.
bool apply_sched(pid_t tid, const ThreadSched& sched);

// The shortest slice the kernel gives the normal class (Linux 6.12 and
// later clamp a custom slice to at least 0.1 ms).
inline constexpr std::uint64_t kShortestSliceNs = 100'000;

// The highest real-time priority this process may ask for: the policy's
// maximum with CAP_SYS_NICE, else RLIMIT_RTPRIO; 0 when it may use none.
// Does not block. A cgroup may still refuse it: callers try, then fall back.
int highest_realtime_priority();

// The lowest nice value this process may set: -20 with CAP_SYS_NICE, else
// what RLIMIT_NICE allows. Does not block.
int lowest_nice_allowed();

// The lowest nice value thread tid may be given: lowest_nice_allowed(), or
// its own when that is lower already (keeping it needs no right). Does not
// block.
int lowest_nice_reachable(pid_t tid);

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
