#include "scheduling.h"

#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace posix_layer {
namespace {

// sched_setattr(2)'s record, first version; glibc does not declare it.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;  // for the normal class: the custom slice
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};
static_assert(sizeof(SchedAttr) == 48);

bool has_cap_sys_nice() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[0].effective & (1u << CAP_SYS_NICE)) != 0;
}

}  // namespace

ThreadSched read_sched(pid_t tid) {
  SchedAttr attr{};
  ThreadSched s;
  if (syscall(SYS_sched_getattr, tid, &attr, sizeof attr, 0u) != 0) return s;
  s.policy = static_cast<int>(attr.sched_policy);
  s.priority = static_cast<int>(attr.sched_priority);
  s.nice = attr.sched_nice;
  s.slice_ns = attr.sched_runtime;
  return s;
}

bool apply_sched(pid_t tid, const ThreadSched& sched) {
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.sched_policy = static_cast<std::uint32_t>(sched.policy);
  attr.sched_priority = static_cast<std::uint32_t>(sched.priority);
  attr.sched_nice = sched.nice;
  attr.sched_runtime = sched.slice_ns;
  return syscall(SYS_sched_setattr, tid, &attr, 0u) == 0;
}

int highest_realtime_priority() {
  const int most = sched_get_priority_max(SCHED_FIFO);
  if (has_cap_sys_nice()) return most;
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return most;
  return static_cast<int>(
      std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(most)));
}

int lowest_nice_allowed() {
  if (has_cap_sys_nice()) return -20;
  rlimit limit{};
  if (getrlimit(RLIMIT_NICE, &limit) != 0) return 19;
  // RLIMIT_NICE holds 20 - nice, see setrlimit(2).
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 40) return -20;
  return std::clamp(20 - static_cast<int>(limit.rlim_cur), -20, 19);
}

int lowest_nice_reachable(pid_t tid) {
  // -1 is a valid nice value, so errno tells failure.
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  const int allowed = lowest_nice_allowed();
  return errno == 0 ? std::min(allowed, current) : allowed;
}

int normal_nice() {
  // With a thread id PRIO_PROCESS reads one thread (the main thread has the
  // process's id), and -1 is a valid nice value, so errno tells failure.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  return errno == 0 ? nice : 0;
}

bool set_realtime(pid_t tid, int policy, int priority) {
  return apply_sched(tid, ThreadSched{policy, priority, 0, 0});
}

bool set_fair(pid_t tid, int nice, bool short_slice) {
  if (apply_sched(tid, ThreadSched{SCHED_OTHER, 0, nice,
                                   short_slice ? kShortestSliceNs : 0})) {
    return true;
  }
  // Kernels before custom slices refuse a runtime: nice alone then.
  return apply_sched(tid, ThreadSched{SCHED_OTHER, 0, nice, 0});
}

pid_t current_tid() { return gettid(); }

}  // namespace posix_layer
