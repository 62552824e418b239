// How our layer places threads in the kernel's scheduling classes: each
// Windows priority level, and the timer service thread from its first
// expiry on, with real-time rights, without them, and with only a little
// room to lower nice values.
#include "linux_layer/scheduling.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "contract_support.h"
#include "rights.h"

namespace {

using linux_layer::kShortestSliceNs;
using KernelSched = linux_layer::ThreadSched;

bool same(const KernelSched& a, const KernelSched& b) {
  return a.policy == b.policy && a.priority == b.priority && a.nice == b.nice &&
         a.slice_ns == b.slice_ns;
}

// Where sched_getattr is missing the reading takes three calls, and a level
// set meanwhile can tear it (SCHED_RR at priority 0): read until it holds.
KernelSched sched_of(pid_t tid) {
  KernelSched now = linux_layer::read_sched(tid);
  for (KernelSched before{}; !same(now, before);) {
    before = now;
    now = linux_layer::read_sched(tid);
  }
  return now;
}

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

// What a thread must run as: real-time at rank, or in a fair class at
// nice, with or without the shortest slice.
struct Expected {
  int policy;
  int priority;
  int nice;
  bool short_slice;
};

// The rights a run has: real-time or not, the lowest nice value it may set
// (19: none below the current one), and whether custom slices exist.
struct Rights {
  bool realtime;
  int allowed_nice;
  bool slices;
};

bool fair_policy(int policy) {
  return policy == SCHED_OTHER || policy == SCHED_BATCH;
}

std::string mismatch(const char* what, const KernelSched& seen,
                     const Expected& want, const Rights& rights) {
  const bool fair = fair_policy(want.policy);
  bool ok = seen.policy == want.policy && seen.priority == want.priority;
  if (fair) {
    ok = ok && seen.nice == want.nice;
    if (rights.slices && kernel_has_custom_slices())
      ok = ok && (seen.slice_ns == kShortestSliceNs) == want.short_slice;
  }
  if (ok) return "";
  std::ostringstream out;
  out << what << ": expected "
      << (want.policy == SCHED_BATCH ? "SCHED_BATCH"
          : fair                     ? "SCHED_OTHER"
          : want.policy == SCHED_RR  ? "SCHED_RR"
                                     : "SCHED_FIFO")
      << " " << want.priority << " nice " << want.nice
      << (want.short_slice ? " short slice" : "") << ", saw " << describe(seen)
      << "\n";
  return out.str();
}

// What each level must give a thread, whatever came before: the order of
// the levels always holds, and NORMAL gives back the main thread's setting.
Expected expected_for(int level, const Rights& r) {
  const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  const int reachable = std::min(r.allowed_nice, base);
  const auto raised = [&](int rank, int nice) {
    return r.realtime
               ? Expected{SCHED_RR, rank, 0, false}
               : Expected{SCHED_OTHER, 0, std::max(nice, reachable), true};
  };
  // Below normal by nice only where the process may come back from it.
  const auto lowered = [&](int nice) {
    return r.allowed_nice <= base
               ? Expected{SCHED_OTHER, 0, std::min(nice, 19), false}
               : Expected{SCHED_BATCH, 0, base, false};
  };
  switch (level) {
    case THREAD_PRIORITY_TIME_CRITICAL:
      return raised(3, -20);
    case THREAD_PRIORITY_HIGHEST:
      return raised(2, base - 4);
    case THREAD_PRIORITY_ABOVE_NORMAL:
      return raised(1, base - 2);
    case THREAD_PRIORITY_BELOW_NORMAL:
      return lowered(base + 2);
    case THREAD_PRIORITY_LOWEST:
      return lowered(base + 4);
    case THREAD_PRIORITY_IDLE:
      return lowered(19);
    default:
      return Expected{SCHED_OTHER, 0, base, false};
  }
}

const char* level_name(int level) {
  switch (level) {
    case THREAD_PRIORITY_TIME_CRITICAL:
      return "time critical";
    case THREAD_PRIORITY_HIGHEST:
      return "highest";
    case THREAD_PRIORITY_ABOVE_NORMAL:
      return "above normal";
    case THREAD_PRIORITY_NORMAL:
      return "normal";
    case THREAD_PRIORITY_BELOW_NORMAL:
      return "below normal";
    case THREAD_PRIORITY_LOWEST:
      return "lowest";
    default:
      return "idle";
  }
}

// Sequences of levels on one thread of ours: every level in turn, then an
// order that once left a thread below normal for good (a lowering the
// process could not undo), and one from the bottom to the top.
const std::vector<int> kSequences[] = {
    {THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
     THREAD_PRIORITY_TIME_CRITICAL, THREAD_PRIORITY_NORMAL,
     THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_LOWEST,
     THREAD_PRIORITY_IDLE},
    {THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,
     THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_NORMAL,
     THREAD_PRIORITY_TIME_CRITICAL},
    {THREAD_PRIORITY_IDLE, THREAD_PRIORITY_TIME_CRITICAL,
     THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_NORMAL},
};

// Each sequence on fresh threads, the kernel read right after each call:
// the first calls meet the thread taking its place as it starts, which must
// never undo a level granted meanwhile.
std::string check_levels(const Rights& rights) {
  constexpr int kThreadsPerSequence = 200;
  std::string problems;
  for (const auto& sequence : kSequences) {
    for (int round = 0; round < kThreadsPerSequence; ++round) {
      const HANDLE go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
      DWORD tid = 0;
      const HANDLE thread =
          CreateThread(nullptr, 0, wait_for_event, go, 0, &tid);
      if (thread == nullptr) return "no thread\n";
      std::string after;
      for (int level : sequence) {
        after += std::string(after.empty() ? "" : ", ") + level_name(level);
        if (!SetThreadPriority(thread, level)) problems += after + ": FALSE\n";
        problems += mismatch(after.c_str(), sched_of(static_cast<pid_t>(tid)),
                             expected_for(level, rights), rights);
      }
      SetEvent(go);
      WaitForSingleObject(thread, INFINITE);
      CloseHandle(thread);
      CloseHandle(go);
    }
  }
  return problems;
}

// A thread that notes its scheduling as its procedure starts and again once
// it is let go.
struct Starter {
  HANDLE go = nullptr;
  KernelSched at_start, at_go;
};

DWORD WINAPI note_sched(LPVOID parameter) {
  auto& s = *static_cast<Starter*>(parameter);
  s.at_start = sched_of(0);
  WaitForSingleObject(s.go, INFINITE);
  s.at_go = sched_of(0);
  return 0;
}

// Two levels set at once after CreateThread, which returns without waiting
// for the thread to run: the later one holds once the thread is let go
// (NORMAL after TIME_CRITICAL among them), and the procedure starts at one
// of the two or, had it run first, at normal.
std::string check_levels_set_before_start(const Rights& rights) {
  std::string problems;
  constexpr int kThreads = 16;
  const HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const auto& levels = kSequences[0];
  for (std::size_t k = 0; k < levels.size(); ++k) {
    const int first = levels[(k + levels.size() - 1) % levels.size()];
    const int level = levels[k];
    std::vector<Starter> starters(kThreads, Starter{go, {}, {}});
    std::vector<HANDLE> threads;
    for (auto& starter : starters) {
      const HANDLE t =
          CreateThread(nullptr, 0, note_sched, &starter, 0, nullptr);
      if (t == nullptr) return "no thread\n";
      if (!SetThreadPriority(t, first) || !SetThreadPriority(t, level))
        problems += "FALSE\n";
      threads.push_back(t);
    }
    SetEvent(go);
    const Expected want = expected_for(level, rights);
    const std::string name =
        std::string(level_name(first)) + ", " + level_name(level) + " at once";
    for (std::size_t i = 0; i < threads.size(); ++i) {
      WaitForSingleObject(threads[i], INFINITE);
      CloseHandle(threads[i]);
      const auto started_at = [&](int l) {
        return mismatch("", starters[i].at_start, expected_for(l, rights),
                        rights)
            .empty();
      };
      problems += mismatch((name + ", once let go").c_str(), starters[i].at_go,
                           want, rights);
      if (!started_at(level) && !started_at(first) &&
          !started_at(THREAD_PRIORITY_NORMAL)) {
        problems += mismatch((name + ", at start").c_str(),
                             starters[i].at_start, want, rights);
      }
    }
    ResetEvent(go);
  }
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

// The number of CPUs thread tid may run on, or -1.
int allowed_cpus(pid_t tid) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(tid, sizeof mask, &mask) != 0) return -1;
  return CPU_COUNT(&mask);
}

// The service thread as its first expiry finds it: started in its class,
// not raised later, above every raised level, on every CPU of the process.
// Where real-time is refused it takes the lowest nice allowed, except that
// no thread can be made below its creator's nice without the right to
// lower one (Linux gives a new thread its creator's nice): caller_nice.
std::string check_service(const Rights& rights, int caller_nice) {
  service_seen = false;
  const UINT id = timeSetEvent(1, 1, note_first_expiry, 0, TIME_PERIODIC);
  if (id == 0) return "no timer\n";
  eventually([] { return service_seen.load(); });
  // Read from inside the first expiry would need a call the callback must
  // not make; the class cannot change after it, so read it now.
  const KernelSched seen = sched_of(service_tid.load());
  const int cpus = allowed_cpus(service_tid.load());
  timeKillEvent(id);
  const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  const Expected want =
      rights.realtime
          ? Expected{SCHED_FIFO, linux_layer::service_priority(), 0, false}
          : Expected{SCHED_OTHER, 0,
                     std::max(std::min(rights.allowed_nice, base),
                              std::min(caller_nice, rights.allowed_nice)),
                     true};
  std::string problems = mismatch("service thread", seen, want, rights);
  if (cpus != allowed_cpus(getpid()))
    problems += "service thread on " + std::to_string(cpus) + " CPUs\n";
  return problems;
}

// The service started by a caller that is pinned to one CPU, at nice 19 or
// raised to TIME_CRITICAL: none of it reaches the service.
struct OddCaller {
  const Rights* rights;
  HANDLE go;
  void (*prepare)();
  std::string problems;
};

DWORD WINAPI start_service_oddly(LPVOID p) {
  auto& caller = *static_cast<OddCaller*>(p);
  WaitForSingleObject(caller.go, INFINITE);
  caller.prepare();
  caller.problems = check_service(
      *caller.rights, getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())));
  return 0;
}

void pin_to_this_cpu() {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(static_cast<std::size_t>(sched_getcpu()), &one);
  sched_setaffinity(0, sizeof one, &one);
}

std::string check_service_from_odd_callers(const Rights& rights) {
  const struct {
    const char* name;
    int level;
    void (*prepare)();
  } callers[] = {
      {"pinned", THREAD_PRIORITY_NORMAL, pin_to_this_cpu},
      {"at nice 19", THREAD_PRIORITY_NORMAL,
       [] { setpriority(PRIO_PROCESS, 0, 19); }},
      {"time critical", THREAD_PRIORITY_TIME_CRITICAL, [] {}},
  };
  std::string problems;
  for (const auto& c : callers) {
    OddCaller caller{&rights, CreateEventA(nullptr, FALSE, FALSE, nullptr),
                     c.prepare, ""};
    const HANDLE thread =
        CreateThread(nullptr, 0, start_service_oddly, &caller, 0, nullptr);
    if (thread == nullptr) return "no thread\n";
    SetThreadPriority(thread, c.level);
    SetEvent(caller.go);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(caller.go);
    if (!caller.problems.empty())
      problems +=
          std::string("first caller ") + c.name + ": " + caller.problems;
  }
  return problems;
}

int base_nice() {
  return getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
}

// The lowest nice value this process may set (19: none below its own).
int allowed_nice_here() {
  if (geteuid() == 0) return -20;
  rlimit limit{};
  getrlimit(RLIMIT_NICE, &limit);
  // RLIMIT_NICE holds 20 - nice, see setrlimit(2).
  return std::clamp(20 - static_cast<int>(limit.rlim_cur), -20, 19);
}

TEST(Scheduling, LevelsAndServiceWithThisProcessRights) {
  const Rights rights{realtime_allowed(), allowed_nice_here(), true};
  EXPECT_EQ(check_levels(rights), "");
  EXPECT_EQ(check_levels_set_before_start(rights), "");
  EXPECT_EQ(check_service(rights, base_nice()), "");
  EXPECT_EQ(check_service_from_odd_callers(rights), "");
}

// The same in a child with fewer rights or fewer calls: real-time given up
// with no room to lower nice at all, or room for two steps only; or
// sched_setattr(2) refused as old kernels and some sandboxes do. Each level
// gets the nearest allowed, in order, and the service stays on top.
struct Child {
  const char* name;
  unsigned nice_limit;  // with drop_rights
  bool drop_rights;
  bool without_sched_setattr;
};

void PrintTo(const Child& c, std::ostream* os) { *os << c.name; }

class SchedulingInAChild : public testing::TestWithParam<Child> {};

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

// A seccomp filter that makes sched_setattr and sched_getattr fail with
// ENOSYS for this thread and every thread it makes. False when refused.
bool refuse_sched_setattr() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sched_setattr, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sched_getattr, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)),
                           filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

[[noreturn]] void check_in_child(const Child& c) {
  if (c.drop_rights && !drop_realtime_rights(c.nice_limit)) std::exit(2);
  if (c.without_sched_setattr && !refuse_sched_setattr()) std::exit(3);
  // RLIMIT_NICE holds 20 - nice, see setrlimit(2).
  const int allowed =
      c.drop_rights ? std::clamp(20 - static_cast<int>(c.nice_limit), -20, 19)
                    : allowed_nice_here();
  const Rights rights{realtime_allowed(), allowed, !c.without_sched_setattr};
  const std::string problems = check_levels(rights) +
                               check_levels_set_before_start(rights) +
                               check_service(rights, base_nice()) +
                               check_service_from_odd_callers(rights);
  std::fprintf(stderr, "%s%s", problems.c_str(),
               problems.empty() ? "all as expected" : "");
  std::exit(problems.empty() ? 0 : 1);
}

TEST_P(SchedulingInAChild, NearestAllowedInOrderAndServiceOnTop) {
  const Child& c = GetParam();
  if (c.drop_rights && !realtime_allowed())
    GTEST_SKIP() << "no rights to give up here";
  if (c.drop_rights && !may_set_nice_limit(c.nice_limit)) {
    GTEST_SKIP() << "RLIMIT_NICE cannot be raised to " << c.nice_limit
                 << " here";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(check_in_child(c), testing::ExitedWithCode(0), "all as expected");
}

const Child kChildren[] = {
    {"without_rights", 0, true, false},
    {"two_nice_steps_below_zero", 22, true, false},
    {"without_sched_setattr", 0, false, true},
    {"without_rights_or_sched_setattr", 0, true, true},
};

DWORD WINAPI return_zero(LPVOID) { return 0; }

// A creator under SCHED_IDLE, which a process without rights cannot leave:
// its threads cannot start normal either, but they start.
[[noreturn]] void create_from_an_idle_thread() {
  if (!drop_realtime_rights(0)) std::exit(2);
  bool created = false;
  std::thread creator([&] {
    const sched_param param{};
    if (sched_setscheduler(0, SCHED_IDLE, &param) != 0) std::exit(3);
    const HANDLE thread =
        CreateThread(nullptr, 0, return_zero, nullptr, 0, nullptr);
    created = thread != nullptr;
    if (created) {
      WaitForSingleObject(thread, INFINITE);
      CloseHandle(thread);
    }
  });
  creator.join();
  std::fprintf(stderr, "%s", created ? "created" : "no thread");
  std::exit(created ? 0 : 1);
}

TEST(Scheduling, AnIdleCreatorWithoutRightsStillCreatesThreads) {
  if (!realtime_allowed()) GTEST_SKIP() << "no rights to give up here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(create_from_an_idle_thread(), testing::ExitedWithCode(0),
              "created");
}

INSTANTIATE_TEST_SUITE_P(Children, SchedulingInAChild,
                         testing::ValuesIn(kChildren),
                         [](const auto& param_info) {
                           return param_info.param.name;
                         });

}  // namespace
