#include "thread_priority.h"

#include <sched.h>

#include <algorithm>
#include <optional>

#include "scheduling.h"

namespace linux_layer {
namespace {

// The real-time priority of each level above normal, lowest first; the
// timer service runs above all of them.
std::optional<int> realtime_rank(int level) {
  switch (level) {
    case THREAD_PRIORITY_ABOVE_NORMAL:
      return 1;
    case THREAD_PRIORITY_HIGHEST:
      return 2;
    case THREAD_PRIORITY_TIME_CRITICAL:
      return 3;
    default:
      return std::nullopt;
  }
}

// The nice value of each level relative to normal threads' nice.
std::optional<int> nice_for(int level, int normal) {
  switch (level) {
    case THREAD_PRIORITY_IDLE:
      return 19;
    case THREAD_PRIORITY_TIME_CRITICAL:
      return -20;
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
      return std::clamp(normal - 2 * level, -20, 19);
    default:
      return std::nullopt;
  }
}

// A level above normal in the fair class: the lowest nice the process may
// reach on the way to the level's, and the shortest slice, so that a wake
// preempts ordinary work instead of waiting out its slice.
bool raise_fair(pid_t tid, int nice, int normal) {
  const int reachable = std::min(lowest_nice_allowed(), normal);
  return set_fair(tid, SCHED_OTHER, std::max(nice, reachable), true);
}

// A level below normal. A nice value the process could not lower again
// would outlast the level (a later NORMAL or TIME_CRITICAL would stay below
// normal threads), so without that right the thread stays at normal nice
// in SCHED_BATCH, which yields to every woken normal thread.
bool lower(pid_t tid, int nice, int normal) {
  if (lowest_nice_allowed() <= normal)
    return set_fair(tid, SCHED_OTHER, nice, false);
  return set_fair(tid, SCHED_BATCH, normal, false);
}

bool apply_level(pid_t tid, int level, int nice, int normal) {
  if (const auto rank = realtime_rank(level)) {
    const int service = service_priority();
    if (service >= 2 &&
        set_realtime(tid, SCHED_RR, std::min(*rank, service - 1))) {
      return true;
    }
    return raise_fair(tid, nice, normal);
  }
  if (level == THREAD_PRIORITY_NORMAL)
    return set_fair(tid, SCHED_OTHER, normal, false);
  return lower(tid, nice, normal);
}

}  // namespace

bool is_thread_priority(int level) { return nice_for(level, 0).has_value(); }

bool apply_thread_priority(pid_t tid, int level) {
  const int normal = normal_nice();
  const auto nice = nice_for(level, normal);
  return nice && apply_level(tid, level, *nice, normal);
}

}  // namespace linux_layer
