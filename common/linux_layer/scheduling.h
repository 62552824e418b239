// How the layer places its threads in the kernel's scheduling classes: the
// rights the process holds, the attributes threads start with, and the two
// ways a thread can be raised.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>

namespace linux_layer {

// A thread's place in the scheduler, as sched_getattr(2) reports it.
struct ThreadSched {
  int policy = -1;             // SCHED_OTHER, SCHED_BATCH, SCHED_FIFO, ...
  int priority = 0;            // real-time priority; 0 in the fair classes
  int nice = 0;                // fair classes only
  std::uint64_t slice_ns = 0;  // fair classes: custom slice (0: default)
};

// Thread tid's scheduling (0: the caller); policy -1 when it cannot be read.
// Where sched_getattr(2) is refused, from the older calls (slice 0).
ThreadSched read_sched(pid_t tid);

// Gives thread tid (0: the caller) that scheduling, slice included when
// nonzero. Where sched_setattr(2) is refused outright (old kernels,
// sandboxes), through sched_setscheduler(2) and setpriority(2), without the
// slice. False when the kernel refuses; the thread is then unchanged.
bool apply_sched(pid_t tid, const ThreadSched& sched);

// The shortest slice the kernel gives the fair class (Linux 6.12 and later
// clamp a custom slice to at least 0.1 ms).
inline constexpr std::uint64_t kShortestSliceNs = 100'000;

// The real-time priority of the timer service: just above the raised
// levels (1 to 3), or the highest allowed when that is lower; 0 for none.
int service_priority();

// The lowest nice value this process may set: -20 with CAP_SYS_NICE, else
// what RLIMIT_NICE allows (19 when it allows none). Does not block.
int lowest_nice_allowed();

// The nice value normal threads have: the main thread's. Does not block.
int normal_nice();

// Puts thread tid under a real-time policy at priority. False when the
// kernel refuses; the thread is then unchanged.
bool set_realtime(pid_t tid, int policy, int priority);

// Puts thread tid in a fair class (SCHED_OTHER or SCHED_BATCH) at nice,
// with the shortest slice when short_slice, taking each attribute the
// kernel grants: where it refuses the nice value, the thread keeps its own
// and still gets the slice. False only when nothing was granted.
bool set_fair(pid_t tid, int policy, int nice, bool short_slice);

// Marks the calling thread so that a child it forks starts as a normal
// thread: the kernel resets the class, nice value and slice the child
// inherits. The thread's own class stays as it is. Does not block.
void keep_class_from_children();

// Attributes for a thread of the layer: it starts under policy at priority
// (never its creator's), on the CPUs the process started with. False when
// they cannot be set.
bool thread_attributes(pthread_attr_t& attributes, int policy, int priority);

// Whether a thread the caller makes inherits just the class and CPUs that
// thread_attributes(SCHED_OTHER, 0) would give it: the caller is under
// SCHED_OTHER (no reset-on-fork) on the CPUs the process started with.
bool caller_starts_normal_threads();

// Gives thread tid (0: the caller) the CPUs the process started with, where
// they are known and it has others: for a thread that may have inherited
// them. Does not block.
void give_start_cpus(pid_t tid);

// The process's timer slack for the calling thread, whatever its creator
// had. Does not block.
void take_normal_timer_slack();

// The timer slack the process's threads start with, in nanoseconds.
unsigned long normal_timer_slack();

}  // namespace linux_layer
