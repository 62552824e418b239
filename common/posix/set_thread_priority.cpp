#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "thread_object.h"

namespace {

// Windows levels as nice values: each step above normal is 2 nice lower.
std::optional<int> nice_for(int level, int process_nice) {
  switch (level) {
    case THREAD_PRIORITY_IDLE: return 19;
    case THREAD_PRIORITY_TIME_CRITICAL: return -20;
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
      return std::clamp(process_nice - 2 * level, -20, 19);
    default: return std::nullopt;
  }
}

}  // namespace

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
  const auto thread =
      posix_layer::find_handle_as<posix_layer::ThreadObject>(hThread);
  if (!thread) return FALSE;
  // getpriority may legitimately return -1, so errno tells failure apart.
  errno = 0;
  const int process_nice = getpriority(PRIO_PROCESS, 0);
  if (errno != 0) return FALSE;
  const auto nice = nice_for(nPriority, process_nice);
  if (!nice) return FALSE;
  // On Linux PRIO_PROCESS with a thread id changes that one thread.
  return setpriority(PRIO_PROCESS, static_cast<id_t>(thread->tid()), *nice) == 0
             ? TRUE
             : FALSE;
}
