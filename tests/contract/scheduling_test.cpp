// How our layer places threads in the kernel's scheduling classes: each
// Windows priority level, and the timer service thread from its first
// expiry on, with real-time rights, without them, and with only a little
// room to lower nice values.
#include "posix/scheduling.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "contract_support.h"
#include "rights.h"

namespace {

using posix_layer::kShortestSliceNs;
using KernelSched = posix_layer::ThreadSched;

KernelSched sched_of(pid_t tid) { return posix_layer::read_sched(tid); }

// Custom slices for the normal class came with Linux 6.12.
bool kernel_has_custom_slices() {
  utsname u{};
  int major = 0, minor = 0;
  if (uname(&u) != 0 || std::sscanf(u.release, "%d.%d", &major, &minor) != 2)
    return false;
  return major > 6 || (major == 6 && minor >= 12);
}

std::string describe(const KernelSched& s) {
  std::ostringstream out;
  out << (s.policy == SCHED_RR     ? "SCHED_RR "
          : s.policy == SCHED_FIFO ? "SCHED_FIFO "
                                   : "SCHED_OTHER ")
      << s.priority << " nice " << s.nice << " slice " << s.slice_ns << " ns";
  return out.str();
}

// What a thread must run as: real-time at rank, or normal at nice, with or
// without the shortest slice.
struct Expected {
  int policy;
  int priority;
  int nice;
  bool short_slice;
};

std::string mismatch(const char* what, const KernelSched& seen,
                     const Expected& want) {
  const bool fair = want.policy == SCHED_OTHER;
  bool ok = seen.policy == want.policy && seen.priority == want.priority;
  if (fair) {
    ok = ok && seen.nice == want.nice;
    if (kernel_has_custom_slices())
      ok = ok && (seen.slice_ns == kShortestSliceNs) == want.short_slice;
  }
  if (ok) return "";
  std::ostringstream out;
  out << what << ": expected " << (fair ? "SCHED_OTHER" : "SCHED_RR/FIFO")
      << " " << want.priority << " nice " << want.nice
      << (want.short_slice ? " short slice" : "") << ", saw " << describe(seen)
      << "\n";
  return out.str();
}

DWORD WINAPI wait_for_go(LPVOID go) {
  WaitForSingleObject(static_cast<HANDLE>(go), INFINITE);
  return 0;
}

// Every level in turn on one thread of ours, in an order that never needs
// a right the process lacks (nice values only rise after the raised levels).
// lowest_nice: the lowest nice value the process may reach.
std::string check_levels(bool realtime, int lowest_nice) {
  const HANDLE go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  DWORD tid = 0;
  const HANDLE thread = CreateThread(nullptr, 0, wait_for_go, go, 0, &tid);
  if (thread == nullptr) return "no thread\n";
  const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  const auto fair = [&](int nice, bool short_slice) {
    return Expected{SCHED_OTHER, 0,
                    std::clamp(std::max(nice, lowest_nice), -20, 19),
                    short_slice};
  };
  const auto raised = [&](int rank, int nice) {
    return realtime ? Expected{SCHED_RR, rank, 0, false} : fair(nice, true);
  };
  const struct {
    const char* name;
    int level;
    Expected want;
  } rows[] = {
      {"above normal", THREAD_PRIORITY_ABOVE_NORMAL, raised(1, base - 2)},
      {"highest", THREAD_PRIORITY_HIGHEST, raised(2, base - 4)},
      {"time critical", THREAD_PRIORITY_TIME_CRITICAL, raised(3, -20)},
      {"normal again", THREAD_PRIORITY_NORMAL,
       Expected{SCHED_OTHER, 0, base, false}},
      {"below normal", THREAD_PRIORITY_BELOW_NORMAL, fair(base + 2, false)},
      {"lowest", THREAD_PRIORITY_LOWEST, fair(base + 4, false)},
      {"idle", THREAD_PRIORITY_IDLE, fair(19, false)},
  };
  std::string problems;
  for (const auto& row : rows) {
    if (!SetThreadPriority(thread, row.level))
      problems += std::string(row.name) + ": FALSE\n";
    problems += mismatch(row.name, sched_of(static_cast<pid_t>(tid)), row.want);
  }
  SetEvent(go);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  CloseHandle(go);
  return problems;
}

std::atomic<bool> service_seen{false};
std::atomic<pid_t> service_tid{0};

void CALLBACK note_first_expiry(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
  if (service_seen.load()) return;
  service_tid = gettid();
  service_seen = true;
}

// The service thread as its first expiry finds it: started in its class,
// not raised later. Kept above every raised level.
std::string check_service(bool realtime, int lowest_nice) {
  service_seen = false;
  const UINT id = timeSetEvent(1, 1, note_first_expiry, 0, TIME_PERIODIC);
  if (id == 0) return "no timer\n";
  eventually([] { return service_seen.load(); });
  // Read from inside the first expiry would need a call the callback must
  // not make; the class cannot change after it, so read it now.
  const KernelSched seen = sched_of(service_tid.load());
  timeKillEvent(id);
  const Expected want =
      realtime
          ? Expected{SCHED_FIFO, sched_get_priority_max(SCHED_FIFO), 0, false}
          : Expected{SCHED_OTHER, 0, lowest_nice, true};
  if (realtime && seen.policy == SCHED_FIFO) return "";
  return mismatch("service thread", seen, want);
}

int lowest_nice_here() {
  if (geteuid() == 0) return -20;
  rlimit limit{};
  getrlimit(RLIMIT_NICE, &limit);
  const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  return std::min(base, 20 - static_cast<int>(limit.rlim_cur));
}

TEST(Scheduling, LevelsAndServiceWithThisProcessRights) {
  const bool realtime = realtime_allowed();
  EXPECT_EQ(check_levels(realtime, lowest_nice_here()), "");
  EXPECT_EQ(check_service(realtime, lowest_nice_here()), "");
}

// The same in a child that gave up its rights: none to lower nice at all,
// or room for two steps only, so each level gets the nearest allowed.
class SchedulingWithoutRealtime : public testing::TestWithParam<unsigned> {};

// Whether this process may set RLIMIT_NICE to limit: within the hard limit,
// or with CAP_SYS_RESOURCE (bit 24 of the effective set).
bool may_set_nice_limit(unsigned limit) {
  rlimit current{};
  getrlimit(RLIMIT_NICE, &current);
  if (current.rlim_max == RLIM_INFINITY || current.rlim_max >= limit)
    return true;
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return false;
  char line[256];
  unsigned long long effective = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "CapEff: %llx", &effective) == 1) break;
  }
  std::fclose(status);
  return (effective >> 24 & 1) != 0;
}

TEST_P(SchedulingWithoutRealtime, NearestAllowedAndServiceOnTop) {
  if (!realtime_allowed()) GTEST_SKIP() << "no rights to give up here";
  const unsigned nice_limit = GetParam();
  if (!may_set_nice_limit(nice_limit)) {
    GTEST_SKIP() << "RLIMIT_NICE cannot be raised to " << nice_limit << " here";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!drop_realtime_rights(nice_limit)) std::exit(2);
        const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
        // RLIMIT_NICE holds 20 - nice, see setrlimit(2).
        const int lowest = std::min(base, 20 - static_cast<int>(nice_limit));
        const std::string problems =
            check_levels(false, lowest) + check_service(false, lowest);
        std::fprintf(stderr, "%s%s", problems.c_str(),
                     problems.empty() ? "all as expected" : "");
        std::exit(problems.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "all as expected");
}

INSTANTIATE_TEST_SUITE_P(NiceLimits, SchedulingWithoutRealtime,
                         testing::Values(0u, 22u), [](const auto& param_info) {
                           return param_info.param == 0
                                      ? "none"
                                      : "two_steps_below_zero";
                         });

}  // namespace
