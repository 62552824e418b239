#include <sched.h>

#include <algorithm>
#include <optional>

#include "scheduling.h"
#include "thread_object.h"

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

// A level above normal in the normal class: the lowest nice the process may
// reach on the way to the level's, and the shortest slice, so that a wake
// preempts ordinary work instead of waiting out its slice.
void raise_fair(pid_t tid, int nice) {
  posix_layer::set_fair(
      tid, std::max(nice, posix_layer::lowest_nice_reachable(tid)), true);
}

void apply_level(pid_t tid, int level, int nice) {
  if (const auto rank = realtime_rank(level)) {
    const int service = posix_layer::highest_realtime_priority();
    if (service >= 2 && posix_layer::set_realtime(
                            tid, SCHED_RR, std::min(*rank, service - 1))) {
      return;
    }
    raise_fair(tid, nice);
    return;
  }
  posix_layer::set_fair(tid, nice, false);
}

}  // namespace

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
  const auto thread =
      posix_layer::find_handle_as<posix_layer::ThreadObject>(hThread);
  if (!thread) return FALSE;
  const auto nice = nice_for(nPriority, posix_layer::normal_nice());
  if (!nice) return FALSE;
  // Under the thread's lock, so its kernel id cannot have passed to another
  // thread or process by the time it is used.
  return thread->while_running(
             [&](pid_t tid) { apply_level(tid, nPriority, *nice); })
             ? TRUE
             : FALSE;
}
