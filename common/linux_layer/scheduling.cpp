#include "scheduling.h"

#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace linux_layer {
namespace {

// sched_setattr(2)'s record, first version; glibc does not declare it.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;  // for the fair classes: the custom slice
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};
static_assert(sizeof(SchedAttr) == 48);

// What the process's threads start with, read on the main thread before
// main: later threads may have been pinned or raised meanwhile.
struct ProcessStart {
  cpu_set_t cpus;
  bool cpus_known;
  unsigned long timer_slack;
};

ProcessStart read_process_start() {
  ProcessStart p{};
  CPU_ZERO(&p.cpus);
  p.cpus_known = sched_getaffinity(0, sizeof p.cpus, &p.cpus) == 0;
  const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  p.timer_slack = slack > 0 ? static_cast<unsigned long>(slack) : 50'000UL;
  return p;
}

const ProcessStart process_start = read_process_start();

bool has_cap_sys_nice() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[0].effective & (1u << CAP_SYS_NICE)) != 0;
}

bool fair(int policy) { return policy == SCHED_OTHER || policy == SCHED_BATCH; }

// The older calls, where sched_setattr is missing: the policy, then the
// nice value. A nice value refused undoes the policy.
bool apply_sched_without_attr(pid_t tid, const ThreadSched& sched) {
  const ThreadSched before = read_sched(tid);
  sched_param param{};
  param.sched_priority = sched.priority;
  if (sched_setscheduler(tid, sched.policy, &param) != 0) return false;
  if (!fair(sched.policy)) return true;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), sched.nice) == 0)
    return true;
  if (before.policy >= 0) {
    param.sched_priority = before.priority;
    sched_setscheduler(tid, before.policy, &param);
  }
  return false;
}

}  // namespace

ThreadSched read_sched(pid_t tid) {
  SchedAttr attr{};
  ThreadSched s;
  if (syscall(SYS_sched_getattr, tid, &attr, sizeof attr, 0u) == 0) {
    s.policy = static_cast<int>(attr.sched_policy);
    s.priority = static_cast<int>(attr.sched_priority);
    s.nice = attr.sched_nice;
    s.slice_ns = attr.sched_runtime;
    return s;
  }
  const int policy = sched_getscheduler(tid);
  sched_param param{};
  if (policy < 0 || sched_getparam(tid, &param) != 0) return s;
  // -1 is a valid nice value, so errno tells failure.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno != 0) return s;
  s.policy = policy & ~SCHED_RESET_ON_FORK;
  s.priority = param.sched_priority;
  s.nice = nice;
  return s;
}

bool apply_sched(pid_t tid, const ThreadSched& sched) {
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.sched_policy = static_cast<std::uint32_t>(sched.policy);
  attr.sched_priority = static_cast<std::uint32_t>(sched.priority);
  attr.sched_nice = sched.nice;
  attr.sched_runtime = sched.slice_ns;
  if (syscall(SYS_sched_setattr, tid, &attr, 0u) == 0) return true;
  // ENOSYS: a kernel or a seccomp filter without the call; the slice then
  // cannot be had, the rest can.
  if (errno != ENOSYS) return false;
  return apply_sched_without_attr(tid, sched);
}

namespace {

// The highest real-time priority this process may ask for: the policy's
// maximum with CAP_SYS_NICE, else RLIMIT_RTPRIO; 0 when it may use none.
// A cgroup may still refuse it: callers try, then fall back.
int highest_realtime_priority() {
  const int most = sched_get_priority_max(SCHED_FIFO);
  if (has_cap_sys_nice()) return most;
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return most;
  return static_cast<int>(
      std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(most)));
}

}  // namespace

int service_priority() {
  // Above SCHED_RR 3, TIME_CRITICAL's rank, and no higher: the kernel's
  // threaded interrupts (SCHED_FIFO 50) stay above the service.
  constexpr int kAboveRaised = 4;
  return std::min(kAboveRaised, highest_realtime_priority());
}

int lowest_nice_allowed() {
  if (has_cap_sys_nice()) return -20;
  rlimit limit{};
  if (getrlimit(RLIMIT_NICE, &limit) != 0) return 19;
  // RLIMIT_NICE holds 20 - nice, see setrlimit(2).
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 40) return -20;
  return std::clamp(20 - static_cast<int>(limit.rlim_cur), -20, 19);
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

bool set_fair(pid_t tid, int policy, int nice, bool short_slice) {
  const std::uint64_t slice = short_slice ? kShortestSliceNs : 0;
  if (apply_sched(tid, ThreadSched{policy, 0, nice, slice})) return true;
  // Kernels before custom slices refuse a runtime: nice alone then.
  if (slice != 0 && apply_sched(tid, ThreadSched{policy, 0, nice, 0}))
    return true;
  // The nice value refused (a user namespace's CAP_SYS_NICE is not the
  // kernel's): the thread keeps its own, and still takes the rest.
  const ThreadSched now = read_sched(tid);
  if (now.policy < 0 || now.nice == nice) return false;
  if (apply_sched(tid, ThreadSched{policy, 0, now.nice, slice})) return true;
  return slice != 0 && apply_sched(tid, ThreadSched{policy, 0, now.nice, 0});
}

void keep_class_from_children() {
  constexpr std::uint64_t kResetOnFork = 0x01;  // SCHED_FLAG_RESET_ON_FORK
  SchedAttr attr{};
  if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0u) == 0) {
    attr.size = sizeof attr;
    attr.sched_flags = kResetOnFork;
    if (syscall(SYS_sched_setattr, 0, &attr, 0u) == 0) return;
  }
  // Without sched_setattr: the class alone carries the flag.
  int policy = SCHED_OTHER;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) == 0)
    sched_setscheduler(0, policy | SCHED_RESET_ON_FORK, &param);
}

bool thread_attributes(pthread_attr_t& attributes, int policy, int priority) {
  sched_param param{};
  param.sched_priority = priority;
  if (pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED) != 0 ||
      pthread_attr_setschedpolicy(&attributes, policy) != 0 ||
      pthread_attr_setschedparam(&attributes, &param) != 0) {
    return false;
  }
  // The new thread's first mask, as a Windows thread starts on the
  // process's CPUs: no running thread's mask is ever changed.
  return !process_start.cpus_known ||
         pthread_attr_setaffinity_np(&attributes, sizeof process_start.cpus,
                                     &process_start.cpus) == 0;
}

namespace {

// Whether thread tid (0: the caller) is on just the CPUs the process
// started with.
bool has_start_cpus(pid_t tid) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  return sched_getaffinity(tid, sizeof cpus, &cpus) == 0 &&
         CPU_EQUAL(&cpus, &process_start.cpus);
}

}  // namespace

bool caller_starts_normal_threads() {
  return process_start.cpus_known && sched_getscheduler(0) == SCHED_OTHER &&
         has_start_cpus(0);
}

void give_start_cpus(pid_t tid) {
  if (!process_start.cpus_known || has_start_cpus(tid)) return;
  sched_setaffinity(tid, sizeof process_start.cpus, &process_start.cpus);
}

void take_normal_timer_slack() {
  prctl(PR_SET_TIMERSLACK, process_start.timer_slack, 0UL, 0UL, 0UL);
}

unsigned long normal_timer_slack() { return process_start.timer_slack; }

}  // namespace linux_layer
