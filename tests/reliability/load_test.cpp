// Both real programs, run again and again while every core is busy: each run
// prints five well-formed reports, exits 0 and ends in time; the counting
// thread's stop never hangs. A raised waiter of a timer's event keeps up
// beside busy cores and beside a real-time spinner on its CPU.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "busy_threads.h"
#include "linux_layer/scheduling.h"
#include "platform.h"
#include "reports.h"
#include "rights.h"
#include "run_program.h"
#include "sanitizer.h"
#include "wake_counter.h"

namespace {

constexpr int kRuns = 10;
constexpr auto kRunLimit = std::chrono::seconds(7);

class UnderLoad : public testing::TestWithParam<const char*> {};

TEST_P(UnderLoad, EveryRunReportsAndEndsInTime) {
  const BusyThreads load(core_count(), false);
  for (int run = 1; run <= kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun result = run_program(GetParam(), {}, {}, 30);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.timed_out) << "run " << run << " hung";
    EXPECT_EQ(result.exit_status, 0) << "run " << run;
    EXPECT_TRUE(parse_reports(result.stdout_bytes)) << "run " << run << ":\n"
                                                    << result.stdout_bytes;
    EXPECT_LT(took, kRunLimit) << "run " << run;
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, UnderLoad,
                         testing::Values(CALLBACK_PATH, EVENT_PATH),
                         [](const auto& param_info) {
                           return param_info.index == 0 ? "callback" : "event";
                         });

// The CPU thread tid last ran on (field 39 of its stat), or -1.
int last_cpu(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  std::ifstream stat(path);
  std::string line;
  if (!std::getline(stat, line)) return -1;
  // The command name may hold spaces: count fields after its ')'.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 39 && rest >> field; ++i) {
    if (i == 39) return std::stoi(field);
  }
  return -1;
}

// A SCHED_FIFO 2 thread spinning on one CPU until destroyed: above every
// raised thread of the layer, so a waiter kept to that CPU would starve.
class RealtimeSpinner {
 public:
  explicit RealtimeSpinner(int cpu)
      : thread_([this, cpu] {
          cpu_set_t one;
          CPU_ZERO(&one);
          CPU_SET(static_cast<std::size_t>(cpu), &one);
          sched_param param{};
          param.sched_priority = 2;
          ok_ = sched_setaffinity(0, sizeof one, &one) == 0 &&
                pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
          started_ = true;
          volatile unsigned long spin = 0;
          while (ok_ && !stop_.load(std::memory_order_relaxed)) spin = spin + 1;
        }) {
    while (!started_) std::this_thread::yield();
  }
  ~RealtimeSpinner() {
    stop_ = true;
    thread_.join();
  }
  RealtimeSpinner(const RealtimeSpinner&) = delete;
  RealtimeSpinner& operator=(const RealtimeSpinner&) = delete;
  bool ok() const { return ok_; }

 private:
  std::atomic<bool> stop_{false}, started_{false}, ok_{false};
  std::thread thread_;
};

// What runs beside the raised waiter: every core spinning at normal
// priority, or a real-time spinner on the CPU the waiter runs on.
enum class Beside { kBusyCores, kRealtimeSpinnerOnItsCpu };

// A thread raised above normal keeps up with a 1 ms timer's event beside
// the load: its wakes preempt ordinary work, as on Windows, and a CPU taken
// by a higher real-time thread does not hold it, since it may run on any
// other.
class RaisedThread : public testing::TestWithParam<Beside> {};

struct KeepUp {
  long wakes = 0, most = 0, least = 0;  // wakes; expiries due at most, least
  std::string problem;                  // what kept the run from starting
};

KeepUp keep_up_beside(Beside beside) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  KeepUp r;
  const WakeCounter c;
  if (!c.ok() || !SetThreadPriority(c.thread(), THREAD_PRIORITY_ABOVE_NORMAL)) {
    r.problem = "no raised counting thread";
    return r;
  }
  const auto before_start = Clock::now();
  const UINT id =
      timeSetEvent(1, 1, reinterpret_cast<LPTIMECALLBACK>(c.event()), 0,
                   TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
  const auto after_start = Clock::now();
  if (id == 0) {
    r.problem = "no timer";
    return r;
  }
  Sleep(100);
  {
    std::optional<BusyThreads> cores;
    std::optional<RealtimeSpinner> spinner;
    if (beside == Beside::kBusyCores) {
      cores.emplace(core_count(), false);
    } else {
      const int cpu = last_cpu(static_cast<pid_t>(c.thread_id()));
      if (cpu >= 0) spinner.emplace(cpu);
      if (!spinner || !spinner->ok())
        r.problem = "no SCHED_FIFO spinner on CPU " + std::to_string(cpu);
    }
    Sleep(3000);
  }
  const auto before_kill = Clock::now();
  timeKillEvent(id);
  // Read in this order, the wakes can never exceed the expiries due.
  r.wakes = c.wakes();
  r.most = (Clock::now() - before_start) / milliseconds(1);
  // Due for certain: from the latest the timer can have started to the
  // earliest it can have stopped (this thread may be held off under load).
  r.least = (before_kill - after_start) / milliseconds(1);
  return r;
}

TEST_P(RaisedThread, KeepsUpWithATimerEvent) {
  if (!realtime_allowed())
    GTEST_SKIP() << "the process may not use real-time scheduling";
  if (GetParam() == Beside::kRealtimeSpinnerOnItsCpu && core_count() < 2)
    GTEST_SKIP() << "one CPU: a real-time spinner there starves everything";
  // Loose: a shared machine stalls now and then (its host takes whole CPUs
  // for a tenth of a second), so a run that met such a spell is run once
  // more; losing the preemption costs whole slices of several milliseconds
  // in every run, and a starved waiter seconds.
  const auto kept_up = [](const KeepUp& r) {
    return r.wakes >= r.least - r.least / 20;
  };
  KeepUp r = keep_up_beside(GetParam());
  ASSERT_EQ(r.problem, "");
  EXPECT_LE(r.wakes, r.most) << "more wakes than expiries";
  if (!kept_up(r)) {
    r = keep_up_beside(GetParam());
    ASSERT_EQ(r.problem, "");
    EXPECT_LE(r.wakes, r.most) << "more wakes than expiries";
  }
  EXPECT_TRUE(kept_up(r)) << r.wakes << " wakes for at least " << r.least
                          << " expiries due, twice";
}

INSTANTIATE_TEST_SUITE_P(Loads, RaisedThread,
                         testing::Values(Beside::kBusyCores,
                                         Beside::kRealtimeSpinnerOnItsCpu),
                         [](const auto& param_info) {
                           return param_info.param == Beside::kBusyCores
                                      ? "beside_busy_cores"
                                      : "beside_a_realtime_spinner_on_its_cpu";
                         });

// The worst lateness of a 1 ms callback timer's deliveries against its
// schedule, anchored before its start (so never an underestimate).
struct Lateness {
  std::chrono::steady_clock::time_point start;
  std::atomic<long> count{0};
  std::atomic<long> worst_us{0};
};

void CALLBACK note_lateness(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  auto& l = *reinterpret_cast<Lateness*>(user);
  const long k = l.count.load(std::memory_order_relaxed) + 1;
  l.count.store(k, std::memory_order_relaxed);
  const auto late = std::chrono::steady_clock::now() -
                    (l.start + std::chrono::milliseconds(k));
  const long us =
      std::chrono::duration_cast<std::chrono::microseconds>(late).count();
  if (us > l.worst_us.load(std::memory_order_relaxed)) l.worst_us = us;
}

void CALLBACK do_nothing(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

// A thread at nice 19 that hammers the layer's locks: the service's and a
// timer event's (timers started and killed on each), while every core is
// busy. Preempted inside one, it would hold up the real-time service and
// the raised waiter, unless the lock lends it their priority.
struct ProbeResult {
  long wakes = 0, least = 0;    // the raised waiter's, and expiries due
  std::vector<long> excess_us;  // sorted
};

ProbeResult probe_inversion() {
  ProbeResult r;
  Lateness lateness;
  long& wakes = r.wakes;
  long& least = r.least;
  std::atomic<long> control_worst_us{0};
  // Per second: the callback's worst lateness beyond the control's.
  std::vector<long>& excess_us = r.excess_us;
  {
    const WakeCounter c;
    SetThreadPriority(c.thread(), THREAD_PRIORITY_ABOVE_NORMAL);
    const auto event_start = std::chrono::steady_clock::now();
    const UINT event_timer =
        timeSetEvent(1, 1, reinterpret_cast<LPTIMECALLBACK>(c.event()), 0,
                     TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
    lateness.start = std::chrono::steady_clock::now();
    const UINT callback_timer =
        timeSetEvent(1, 1, note_lateness,
                     reinterpret_cast<DWORD_PTR>(&lateness), TIME_PERIODIC);
    std::atomic<bool> stop{false};
    // The control: a thread of the service's class sleeping to the same
    // schedule itself. What it suffers too (the host taking a CPU away)
    // is the machine's, not the locks'.
    std::thread control([&] {
      sched_param param{};
      param.sched_priority = linux_layer::service_priority();
      pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
      const auto start = std::chrono::steady_clock::now();
      for (long k = 1; !stop.load(std::memory_order_relaxed); ++k) {
        const auto due = start + std::chrono::milliseconds(k);
        std::this_thread::sleep_until(due);
        const long us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - due)
                            .count();
        if (us > control_worst_us.load()) control_worst_us = us;
      }
    });
    std::thread low([&] {
      setpriority(PRIO_PROCESS, 0, 19);
      // Timers that never expire: they change no count, only take locks.
      while (!stop.load(std::memory_order_relaxed)) {
        timeKillEvent(timeSetEvent(1000, 1,
                                   reinterpret_cast<LPTIMECALLBACK>(c.event()),
                                   0, TIME_PERIODIC | TIME_CALLBACK_EVENT_SET));
        timeKillEvent(timeSetEvent(1000, 1, do_nothing, 0, TIME_PERIODIC));
      }
    });
    {
      const BusyThreads load(core_count(), false);
      for (int second = 0; second < 5; ++second) {
        Sleep(1000);
        excess_us.push_back(lateness.worst_us.exchange(0) -
                            control_worst_us.exchange(0));
      }
    }
    stop = true;
    low.join();
    control.join();
    const auto before_kill = std::chrono::steady_clock::now();
    timeKillEvent(callback_timer);
    timeKillEvent(event_timer);
    wakes = c.wakes();
    least = (before_kill - event_start) / std::chrono::milliseconds(1) - 1;
  }
  std::sort(excess_us.begin(), excess_us.end());
  return r;
}

TEST(PriorityInversion, ALowThreadInTheLocksHoldsUpNoTimer) {
  if (!realtime_allowed())
    GTEST_SKIP() << "the process may not use real-time scheduling";
  // The sanitizer's runtime takes locks of its own in every lock call, and
  // they lend no priority: it would measure them, not ours.
  if (thread_sanitizer_runs())
    GTEST_SKIP() << "ThreadSanitizer's own locks lend no priority";
  // Loose: a preempted holder at nice 19 beside busy cores keeps the
  // service waiting for tens to hundreds of milliseconds, second after
  // second; this host also takes CPUs away for a tenth of a second now and
  // then, whoever runs there, hence the median of five seconds, and a
  // second try when the first met such a spell.
  ProbeResult r = probe_inversion();
  if (r.excess_us[2] >= 15'000) r = probe_inversion();
  std::string seconds;
  for (long e : r.excess_us) seconds += " " + std::to_string(e);
  EXPECT_LT(r.excess_us[2], 15'000)
      << "callback lateness beyond the control's, in us, by second:" << seconds;
  EXPECT_GE(r.wakes, r.least - r.least / 20)
      << r.wakes << " wakes for at least " << r.least << " expiries due";
}

}  // namespace
