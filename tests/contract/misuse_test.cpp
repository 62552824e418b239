// Misuse of the platform operations, one case a row: each gives its
// documented error value or effect, with no crash, hang or leak (this suite
// also runs under the sanitizers). After them, a table of capacity cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <new>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "contract_support.h"

namespace {

struct Misuse {
  const char* name;
  // Runs the misuse; returns "" when everything was as documented, else
  // what went wrong.
  std::function<std::string()> run;
  // Why the case cannot run in this build, or null.
  const char* (*unavailable)() = nullptr;
};

void PrintTo(const Misuse& m, std::ostream* os) { *os << m.name; }

// "" when got is one of allowed, else what was expected and what came back.
template <typename T>
std::string expect_in(const std::string& what, T got,
                      const std::vector<T>& allowed) {
  if (std::find(allowed.begin(), allowed.end(), got) != allowed.end())
    return "";
  std::string want;
  for (const T& a : allowed)
    want += (want.empty() ? "" : " or ") + std::to_string(a);
  return what + ": expected " + want + ", got " + std::to_string(got);
}

// want takes got's type: the platform's constants need not share it.
template <typename T>
std::string expect_eq(const std::string& what, T got,
                      std::type_identity_t<T> want) {
  return expect_in(what, got, std::vector<T>{want});
}

// The first problem of several checks, or "".
std::string first_of(std::initializer_list<std::string> problems) {
  for (const auto& p : problems) {
    if (!p.empty()) return p;
  }
  return "";
}

std::string short_or_null_caps() {
  std::string problem =
      expect_eq("timeGetDevCaps(null)",
                timeGetDevCaps(nullptr, sizeof(TIMECAPS)), TIMERR_NOCANDO);
  for (UINT size : {0u, 4u, 7u}) {
    if (!problem.empty()) break;
    TIMECAPS caps;
    std::memset(&caps, 0xAB, sizeof caps);
    const std::string call =
        "timeGetDevCaps(size " + std::to_string(size) + ")";
    problem = first_of(
        {expect_eq(call, timeGetDevCaps(&caps, size), TIMERR_NOCANDO),
         expect_eq(call + " wPeriodMin", caps.wPeriodMin, 0xABABABABu),
         expect_eq(call + " wPeriodMax", caps.wPeriodMax, 0xABABABABu)});
  }
  return problem;
}

std::string periods_out_of_range() {
  TIMECAPS caps{};
  timeGetDevCaps(&caps, sizeof caps);
  const MMRESULT begin0 = timeBeginPeriod(0), end0 = timeEndPeriod(0);
  const MMRESULT beyond = timeBeginPeriod(caps.wPeriodMax + 1);
  if (beyond == TIMERR_NOERROR) timeEndPeriod(caps.wPeriodMax + 1);
  return first_of({expect_eq("timeBeginPeriod(0)", begin0, TIMERR_NOCANDO),
                   expect_eq("timeEndPeriod(0)", end0, TIMERR_NOCANDO),
                   expect_in("timeBeginPeriod(max + 1)", beyond,
                             platform_traits.period_beyond_max)});
}

std::string end_without_begin() {
  return expect_in("timeEndPeriod(1) without a begin", timeEndPeriod(1),
                   platform_traits.end_without_begin);
}

std::string kill_unknown_and_killed() {
  const MMRESULT unknown = timeKillEvent(0x7FFFFFF0);
  DeliveryRecorder r;
  const UINT id = timeSetEvent(1, 1, record_delivery, r.user(), TIME_PERIODIC);
  if (id == 0) return "timeSetEvent: expected a timer, got 0";
  const MMRESULT first = timeKillEvent(id), second = timeKillEvent(id);
  return first_of(
      {expect_in("kill of an unknown id", unknown,
                 platform_traits.kill_unknown),
       expect_eq("first kill", first, TIMERR_NOERROR),
       expect_in("second kill", second, platform_traits.kill_unknown)});
}

std::string closed_handles_are_dead() {
  const HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const BOOL first = CloseHandle(e), second = CloseHandle(e), set = SetEvent(e);
  const DWORD wait = WaitForSingleObject(e, 0),
              timed = WaitForSingleObject(e, 10);
  return first_of(
      {expect_eq("first close", first, TRUE),
       expect_eq("second close", second, FALSE),
       expect_eq("SetEvent on a closed event", set, FALSE),
       expect_eq("wait on a closed handle", wait, WAIT_FAILED),
       expect_eq("timed wait on a closed handle", timed, WAIT_FAILED),
       expect_eq("CloseHandle(null)", CloseHandle(nullptr), FALSE)});
}

std::string set_event_through_a_thread_handle() {
  const HANDLE go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const HANDLE thread =
      CreateThread(nullptr, 0, wait_for_event, go, 0, nullptr);
  if (thread == nullptr) return "CreateThread: expected a handle, got null";
  const BOOL result = SetEvent(thread);
  SetEvent(go);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  CloseHandle(go);
  return expect_eq("SetEvent on a thread handle", result, FALSE);
}

std::string many_timers_in_a_row() {
  DeliveryRecorder r;
  for (int i = 0; i < 1000; ++i) {
    const UINT id =
        timeSetEvent(1, 1, record_delivery, r.user(), TIME_PERIODIC);
    if (id == 0)
      return "timer " + std::to_string(i) + ": expected an id, got 0";
    std::string kill = expect_eq("kill of timer " + std::to_string(i),
                                 timeKillEvent(id), TIMERR_NOERROR);
    if (!kill.empty()) return kill;
  }
  eventually([&] { return r.active.load() == 0; });
  const std::size_t after = r.delivered();
  Sleep(20);
  return expect_eq("deliveries 20 ms after the last kill", r.delivered(),
                   after);
}

// Ten timers delivering at once while they are killed one by one from
// another thread (Wine runs at most 16 timers at a time).
std::string kill_while_deliveries_run() {
  std::vector<DeliveryRecorder> recorders(10);
  std::vector<UINT> ids;
  for (auto& r : recorders) {
    ids.push_back(timeSetEvent(1, 0, record_delivery, r.user(), TIME_PERIODIC));
    if (ids.back() == 0) return "timeSetEvent: expected a timer, got 0";
  }
  Sleep(30);
  for (UINT id : ids) {
    std::string kill = expect_eq("kill of timer " + std::to_string(id),
                                 timeKillEvent(id), TIMERR_NOERROR);
    if (!kill.empty()) return kill;
  }
  for (auto& r : recorders) {
    if (!eventually([&] { return r.active.load() == 0; })) {
      return "a delivery still running 5 s after its kill";
    }
  }
  std::vector<std::size_t> counts;
  counts.reserve(recorders.size());
  for (auto& r : recorders) counts.push_back(r.delivered());
  Sleep(20);
  for (std::size_t i = 0; i < recorders.size(); ++i) {
    if (recorders[i].delivered() != counts[i]) {
      return "timer " + std::to_string(i) + ": " + std::to_string(counts[i]) +
             " deliveries at the kill, " +
             std::to_string(recorders[i].delivered()) +
             " 20 ms later; expected no more";
    }
    if (recorders[i].overlapped)
      return "timer " + std::to_string(i) + ": deliveries overlapped";
  }
  return "";
}

DWORD WINAPI note_run(LPVOID ran) {
  static_cast<std::atomic<bool>*>(ran)->store(true);
  return 0;
}

// Each operation that allocates, called while allocation fails: it returns
// its failure value (no exception escapes), and nothing half-made runs.
std::string allocation_failures() {
  const bool fails = platform_traits.uses_program_heap;
  std::string problems;
  const auto check = [&](const char* op, bool failed) {
    if (failed != fails) {
      problems += std::string(op) + (failed ? " failed" : " succeeded") +
                  " while allocation failed; expected it to " +
                  (fails ? "fail. " : "succeed. ");
    }
  };
  HANDLE event = nullptr;
  {
    AllocationsFail no_memory;
    event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  }
  check("CreateEventA", event == nullptr);
  if (event != nullptr) CloseHandle(event);

  std::atomic<bool> ran{false};
  HANDLE thread = nullptr;
  {
    AllocationsFail no_memory;
    thread = CreateThread(nullptr, 0, note_run, &ran, 0, nullptr);
  }
  check("CreateThread", thread == nullptr);
  if (thread != nullptr) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  } else if (Sleep(20), ran.load()) {
    problems += "the procedure ran although CreateThread failed. ";
  }

  DeliveryRecorder r;
  UINT id = 0;
  {
    AllocationsFail no_memory;
    id = timeSetEvent(1, 1, record_delivery, r.user(), TIME_PERIODIC);
  }
  check("timeSetEvent", id == 0);
  if (id != 0) {
    timeKillEvent(id);
  } else if (Sleep(20), r.delivered() != 0) {
    problems += "a timer that failed to start delivered. ";
  }

  // A period nobody else holds, so the request needs a new record.
  MMRESULT begin = TIMERR_NOERROR;
  {
    AllocationsFail no_memory;
    begin = timeBeginPeriod(7);
  }
  check("timeBeginPeriod", begin == TIMERR_NOCANDO);
  if (begin == TIMERR_NOERROR) timeEndPeriod(7);
  return problems;
}

// Whether an AllocationsFail makes allocations fail here: not where the
// build's runtime or a tool such as valgrind replaces the suite's
// operator new with its own. Called directly, so no compiler elides it.
bool allocation_failures_take_effect() {
  if (!allocation_failures_injected) return false;
  void* p = nullptr;
  {
    AllocationsFail no_memory;
    p = ::operator new(1, std::nothrow);
  }
  ::operator delete(p);
  return p == nullptr;
}

// An event timer whose target is no live event: closed, a thread, garbage.
std::string timer_on_a_dead_event() {
  const HANDLE closed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  CloseHandle(closed);
  const HANDLE go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const HANDLE thread =
      CreateThread(nullptr, 0, wait_for_event, go, 0, nullptr);
  std::string problems;
  const struct {
    const char* name;
    HANDLE target;
  } targets[] = {{"closed event", closed},
                 {"thread handle", thread},
                 {"garbage", reinterpret_cast<HANDLE>(0x7FFFFFF0)}};
  for (const auto& t : targets) {
    const UINT id =
        timeSetEvent(1, 1, reinterpret_cast<LPTIMECALLBACK>(t.target), 0,
                     TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
    if (platform_traits.refuses_dead_event_target && id != 0) {
      problems += std::string(t.name) + ": timer " + std::to_string(id) +
                  ", expected 0. ";
    }
    if (id != 0) timeKillEvent(id);
  }
  // No late set may reach a handle value that closing frees for reuse.
  let_killed_deliveries_end();
  SetEvent(go);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  CloseHandle(go);
  return problems;
}

// The handle of a thread that has ended never reaches anything else.
std::string priority_of_an_ended_thread() {
  std::atomic<bool> ran{false};
  const HANDLE thread = CreateThread(nullptr, 0, note_run, &ran, 0, nullptr);
  if (thread == nullptr) return "CreateThread: expected a handle, got null";
  WaitForSingleObject(thread, INFINITE);
  const BOOL result = SetThreadPriority(thread, THREAD_PRIORITY_ABOVE_NORMAL);
  CloseHandle(thread);
  return expect_in("SetThreadPriority on an ended thread", result,
                   platform_traits.priority_of_ended_thread);
}

// A thread_local object whose destructor waits on a timer's event: it runs
// as the thread ends, after its procedure has returned, when the thread's
// own record may already be going.
struct WaitsAtThreadExit {
  HANDLE event = nullptr;
  ~WaitsAtThreadExit() {
    if (event != nullptr) WaitForSingleObject(event, 20);
  }
};
thread_local WaitsAtThreadExit waits_at_thread_exit;

DWORD WINAPI wait_at_exit(LPVOID event) {
  waits_at_thread_exit.event = static_cast<HANDLE>(event);
  return 0;
}

std::string thread_local_waits_at_thread_exit() {
  const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const UINT id = timeSetEvent(1, 1, reinterpret_cast<LPTIMECALLBACK>(event), 0,
                               TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
  const HANDLE thread =
      CreateThread(nullptr, 0, wait_at_exit, event, 0, nullptr);
  if (thread == nullptr) return "CreateThread: expected a handle, got null";
  const DWORD ended = WaitForSingleObject(thread, 5000);
  CloseHandle(thread);
  timeKillEvent(id);
  let_killed_deliveries_end();
  CloseHandle(event);
  return expect_eq("the thread's end", ended, WAIT_OBJECT_0);
}

void CALLBACK ignore_tick(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

DWORD WINAPI return_at_once(LPVOID) { return 0; }

// What our layer refuses because the programs never use it, and the
// resolution, a hint taken whatever its value.
std::string refused_requests_and_any_resolution() {
  std::string problems = first_of(
      {expect_eq("CreateEventA named",
                 CreateEventA(nullptr, FALSE, FALSE, "named") == nullptr, true),
       expect_eq("CreateThread suspended",
                 CreateThread(nullptr, 0, return_at_once, nullptr, 4,
                              nullptr) == nullptr,
                 true),
       expect_eq(
           "CreateThread without a procedure",
           CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr) == nullptr,
           true),
       expect_eq("timeSetEvent without a callback",
                 timeSetEvent(1, 1, nullptr, 0, TIME_PERIODIC), 0u),
       expect_eq("timeKillEvent(0)", timeKillEvent(0), MMSYSERR_INVALPARAM),
       expect_eq("timeBeginPeriod(1000001)", timeBeginPeriod(1000001),
                 TIMERR_NOCANDO)});
  for (UINT flags : {0x0u, 0x10u, 0x2u, 0x101u, 0x21u}) {
    if (!problems.empty()) break;
    problems = expect_eq("timeSetEvent flags " + std::to_string(flags),
                         timeSetEvent(1, 1, ignore_tick, 0, flags), 0u);
  }
  for (UINT resolution : {0u, 1u, 1000001u, 0xFFFFFFFFu}) {
    const UINT id = timeSetEvent(5, resolution, ignore_tick, 0, TIME_PERIODIC);
    if (id == 0 && problems.empty())
      problems = "resolution " + std::to_string(resolution) + " refused";
    if (id != 0) timeKillEvent(id);
  }
  return problems;
}

// Many timers at once: each keeps its schedule (never ahead of it, within
// 50 ms of it after three seconds).
struct Schedule {
  Clock::time_point not_before;  // taken just before the timer started
  unsigned period_ms = 0;
  std::atomic<long> count{0};
  std::atomic<bool> ahead{false};
};

void CALLBACK keep_schedule(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  auto& s = *reinterpret_cast<Schedule*>(user);
  const long k = s.count.fetch_add(1, std::memory_order_relaxed) + 1;
  const auto due = s.not_before + milliseconds(s.period_ms) * k;
  if (Clock::now() + platform_traits.early_tolerance < due) s.ahead = true;
}

std::string many_timers_keep_their_schedule() {
#ifdef TICK_INSTRUMENTED
  // A sanitizer makes each delivery ten times dearer or more: a tenth of
  // the timers is what the instrumented service can keep up with.
  constexpr unsigned kFast = 100, kSlow = 10;
#else
  constexpr unsigned kFast = 1000, kSlow = 100;
#endif
  const unsigned limit = platform_traits.timer_limit;
  const unsigned fast = limit ? limit - limit / 10 : kFast,
                 slow = limit ? limit / 10 : kSlow;
  std::vector<Schedule> schedules(fast + slow);
  std::vector<UINT> ids;
  std::vector<Clock::time_point> started;
  for (std::size_t i = 0; i < schedules.size(); ++i) {
    auto& s = schedules[i];
    s.period_ms = i < fast ? 1 : 10;
    s.not_before = Clock::now();
    ids.push_back(timeSetEvent(s.period_ms, 1, keep_schedule,
                               reinterpret_cast<DWORD_PTR>(&s), TIME_PERIODIC));
    started.push_back(Clock::now());
  }
  Sleep(3000);
  std::string problems;
  long worst = 0;
  for (std::size_t i = 0; i < schedules.size(); ++i) {
    const auto& s = schedules[i];
    if (ids[i] == 0) {
      problems = "timer " + std::to_string(i) + " not started. ";
      break;
    }
    const long due =
        static_cast<long>(expiries_due(started[i], Clock::now(), s.period_ms));
    worst = std::max(worst,
                     (due - s.count.load()) * static_cast<long>(s.period_ms));
    if (s.ahead)
      problems += "timer " + std::to_string(i) + " ran ahead of its schedule. ";
  }
  for (UINT id : ids) {
    if (id != 0) timeKillEvent(id);
  }
  let_killed_deliveries_end();
  if (worst > 50)
    problems +=
        "worst timer " + std::to_string(worst) + " ms behind, expected <= 50. ";
  return problems;
}

const Misuse kMisuses[] = {
    {"ShortOrNullTimeCaps", short_or_null_caps},
    {"PeriodsOutOfRange", periods_out_of_range},
    {"EndPeriodWithoutBegin", end_without_begin},
    {"KillUnknownOrKilledTimer", kill_unknown_and_killed},
    {"UseOfClosedHandles", closed_handles_are_dead},
    {"SetEventThroughAThreadHandle", set_event_through_a_thread_handle},
    {"KillWhileDeliveriesRun", kill_while_deliveries_run},
    {"AllocationFailsInEachOperation", allocation_failures,
     [] {
       return allocation_failures_take_effect()
                  ? nullptr
                  : "allocation failures cannot be injected here: the "
                    "runtime or a tool such as valgrind owns operator new";
     }},
    {"EventTimerOnADeadEventHandle", timer_on_a_dead_event},
    {"PriorityOfAnEndedThread", priority_of_an_ended_thread},
    {"RefusedRequestsAndAnyResolution", refused_requests_and_any_resolution,
     [] {
       return platform_traits.provides_more_than_the_programs_use
                  ? "the platform provides what our layer refuses"
                  : nullptr;
     }},
    {"ThreadLocalWaitsOnATimersEventAtThreadExit",
     thread_local_waits_at_thread_exit},
};

class PlatformMisuse : public testing::TestWithParam<Misuse> {};

TEST_P(PlatformMisuse, GivesItsDocumentedResult) {
  if (GetParam().unavailable != nullptr) {
    if (const char* why = GetParam().unavailable()) GTEST_SKIP() << why;
  }
  EXPECT_EQ(GetParam().run(), "") << platform_traits.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, PlatformMisuse, testing::ValuesIn(kMisuses),
                         [](const auto& param_info) {
                           return param_info.param.name;
                         });

// Capacity, not misuse: many timers, one after another and all at once.
const Misuse kCapacity[] = {
    {"ThousandTimersStartedAndKilledInARow", many_timers_in_a_row},
    {"ManyTimersKeepTheirSchedule", many_timers_keep_their_schedule},
};

class PlatformCapacity : public testing::TestWithParam<Misuse> {};

TEST_P(PlatformCapacity, HoldsAsDocumented) {
  EXPECT_EQ(GetParam().run(), "") << platform_traits.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, PlatformCapacity, testing::ValuesIn(kCapacity),
                         [](const auto& param_info) {
                           return param_info.param.name;
                         });

}  // namespace
