// Misuse of the platform operations, one case a row: each gives its
// documented error value or effect, with no crash, hang or leak (this suite
// also runs under the sanitizers). After them, a table of capacity cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#include <ostream>
#include <type_traits>
#include <vector>

#include "contract_support.h"

namespace {

struct Misuse {
  const char* name;
  // Runs the misuse, reporting through GoogleTest's assertions each result
  // that is not as documented.
  void (*run)();
  // Why the case cannot run in this build, or null.
  const char* (*unavailable)() = nullptr;
};

void PrintTo(const Misuse& m, std::ostream* os) { *os << m.name; }

// Success when got is one of allowed (the values the traits admit); the
// failure names both.
template <typename T>
testing::AssertionResult one_of(std::type_identity_t<T> got,
                                const std::vector<T>& allowed) {
  if (std::find(allowed.begin(), allowed.end(), got) != allowed.end())
    return testing::AssertionSuccess();
  auto failure = testing::AssertionFailure() << "got " << got << ", allowed:";
  for (const T& a : allowed) failure << ' ' << a;
  return failure;
}

void short_or_null_caps() {
  EXPECT_EQ(timeGetDevCaps(nullptr, sizeof(TIMECAPS)),
            MMRESULT{TIMERR_NOCANDO});
  for (UINT size : {0u, 4u, 7u}) {
    SCOPED_TRACE(testing::Message() << "timeGetDevCaps of size " << size);
    TIMECAPS caps;
    std::memset(&caps, 0xAB, sizeof caps);
    EXPECT_EQ(timeGetDevCaps(&caps, size), MMRESULT{TIMERR_NOCANDO});
    EXPECT_EQ(caps.wPeriodMin, 0xABABABABu);
    EXPECT_EQ(caps.wPeriodMax, 0xABABABABu);
  }
}

void periods_out_of_range() {
  TIMECAPS caps{};
  timeGetDevCaps(&caps, sizeof caps);
  EXPECT_EQ(timeBeginPeriod(0), MMRESULT{TIMERR_NOCANDO});
  EXPECT_EQ(timeEndPeriod(0), MMRESULT{TIMERR_NOCANDO});
  const MMRESULT beyond = timeBeginPeriod(caps.wPeriodMax + 1);
  if (beyond == TIMERR_NOERROR) timeEndPeriod(caps.wPeriodMax + 1);
  EXPECT_TRUE(one_of(beyond, platform_traits.period_beyond_max))
      << "timeBeginPeriod(wPeriodMax + 1)";
}

void end_without_begin() {
  EXPECT_TRUE(one_of(timeEndPeriod(1), platform_traits.end_without_begin))
      << "timeEndPeriod(1) without a begin";
}

void kill_unknown_and_killed() {
  EXPECT_TRUE(one_of(timeKillEvent(0x7FFFFFF0), platform_traits.kill_unknown))
      << "kill of an unknown id";
  DeliveryRecorder r;
  const UINT id = timeSetEvent(1, 1, record_delivery, r.user(), TIME_PERIODIC);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(timeKillEvent(id), MMRESULT{TIMERR_NOERROR}) << "first kill";
  EXPECT_TRUE(one_of(timeKillEvent(id), platform_traits.kill_unknown))
      << "second kill";
}

void closed_handles_are_dead() {
  const HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(CloseHandle(e), BOOL{TRUE}) << "first close";
  EXPECT_EQ(CloseHandle(e), BOOL{FALSE}) << "second close";
  EXPECT_EQ(SetEvent(e), BOOL{FALSE});
  EXPECT_EQ(WaitForSingleObject(e, 0), DWORD{WAIT_FAILED});
  EXPECT_EQ(WaitForSingleObject(e, 10), DWORD{WAIT_FAILED});
  EXPECT_EQ(CloseHandle(nullptr), BOOL{FALSE});
}

void set_event_through_a_thread_handle() {
  const HANDLE go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const HANDLE thread =
      CreateThread(nullptr, 0, wait_for_event, go, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(SetEvent(thread), BOOL{FALSE}) << "SetEvent on a thread handle";
  SetEvent(go);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  CloseHandle(go);
}

void many_timers_in_a_row() {
  DeliveryRecorder r;
  for (int i = 0; i < 1000; ++i) {
    const UINT id =
        timeSetEvent(1, 1, record_delivery, r.user(), TIME_PERIODIC);
    ASSERT_NE(id, 0u) << "timer " << i;
    ASSERT_EQ(timeKillEvent(id), MMRESULT{TIMERR_NOERROR}) << "timer " << i;
  }
  eventually([&] { return r.active.load() == 0; });
  const std::size_t after = r.delivered();
  Sleep(20);
  EXPECT_EQ(r.delivered(), after) << "deliveries 20 ms after the last kill";
}

// Ten timers delivering at once while they are killed one by one from
// another thread (Wine runs at most 16 timers at a time).
void kill_while_deliveries_run() {
  std::vector<DeliveryRecorder> recorders(10);
  std::vector<UINT> ids;
  for (auto& r : recorders) {
    ids.push_back(timeSetEvent(1, 0, record_delivery, r.user(), TIME_PERIODIC));
    EXPECT_NE(ids.back(), 0u) << "timer " << ids.size() - 1;
  }
  Sleep(30);
  for (UINT id : ids) {
    if (id != 0) {
      EXPECT_EQ(timeKillEvent(id), MMRESULT{TIMERR_NOERROR});
    }
  }
  for (auto& r : recorders) {
    ASSERT_TRUE(eventually([&] { return r.active.load() == 0; }))
        << "a delivery still running 5 s after its kill";
  }
  std::vector<std::size_t> counts;
  counts.reserve(recorders.size());
  for (auto& r : recorders) counts.push_back(r.delivered());
  Sleep(20);
  for (std::size_t i = 0; i < recorders.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "timer " << i);
    EXPECT_EQ(recorders[i].delivered(), counts[i])
        << "deliveries 20 ms after the kill";
    EXPECT_FALSE(recorders[i].overlapped) << "deliveries overlapped";
  }
}

DWORD WINAPI note_run(LPVOID ran) {
  static_cast<std::atomic<bool>*>(ran)->store(true);
  return 0;
}

// Each operation that allocates, called while allocation fails: it returns
// its failure value (no exception escapes), and nothing half-made runs.
void allocation_failures() {
  const bool fails = platform_traits.uses_program_heap;
  SCOPED_TRACE(fails ? "each operation must fail while allocation fails"
                     : "each operation must succeed while allocation fails");
  HANDLE event = nullptr;
  {
    AllocationsFail no_memory;
    event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  }
  EXPECT_EQ(event == nullptr, fails) << "CreateEventA";
  if (event != nullptr) CloseHandle(event);

  std::atomic<bool> ran{false};
  HANDLE thread = nullptr;
  {
    AllocationsFail no_memory;
    thread = CreateThread(nullptr, 0, note_run, &ran, 0, nullptr);
  }
  EXPECT_EQ(thread == nullptr, fails) << "CreateThread";
  if (thread != nullptr) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  } else {
    Sleep(20);
    EXPECT_FALSE(ran.load())
        << "the procedure ran although CreateThread failed";
  }

  DeliveryRecorder r;
  UINT id = 0;
  {
    AllocationsFail no_memory;
    id = timeSetEvent(1, 1, record_delivery, r.user(), TIME_PERIODIC);
  }
  EXPECT_EQ(id == 0, fails) << "timeSetEvent";
  if (id != 0) {
    timeKillEvent(id);
  } else {
    Sleep(20);
    EXPECT_EQ(r.delivered(), 0u) << "a timer that failed to start delivered";
  }

  // A period nobody else holds, so the request needs a new record.
  MMRESULT begin = TIMERR_NOERROR;
  {
    AllocationsFail no_memory;
    begin = timeBeginPeriod(7);
  }
  EXPECT_EQ(begin == TIMERR_NOCANDO, fails) << "timeBeginPeriod";
  if (begin == TIMERR_NOERROR) timeEndPeriod(7);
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
void timer_on_a_dead_event() {
  const HANDLE closed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  CloseHandle(closed);
  const HANDLE go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const HANDLE thread =
      CreateThread(nullptr, 0, wait_for_event, go, 0, nullptr);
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
    if (platform_traits.refuses_dead_event_target) {
      EXPECT_EQ(id, 0u) << "a timer on the " << t.name;
    }
    if (id != 0) timeKillEvent(id);
  }
  // No late set may reach a handle value that closing frees for reuse.
  let_killed_deliveries_end();
  SetEvent(go);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  CloseHandle(go);
}

// The handle of a thread that has ended never reaches anything else.
void priority_of_an_ended_thread() {
  std::atomic<bool> ran{false};
  const HANDLE thread = CreateThread(nullptr, 0, note_run, &ran, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  const BOOL result = SetThreadPriority(thread, THREAD_PRIORITY_ABOVE_NORMAL);
  CloseHandle(thread);
  EXPECT_TRUE(one_of(result, platform_traits.priority_of_ended_thread))
      << "SetThreadPriority on an ended thread";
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

void thread_local_waits_at_thread_exit() {
  const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const UINT id = timeSetEvent(1, 1, reinterpret_cast<LPTIMECALLBACK>(event), 0,
                               TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
  const HANDLE thread =
      CreateThread(nullptr, 0, wait_at_exit, event, 0, nullptr);
  EXPECT_NE(thread, nullptr);
  if (thread != nullptr) {
    EXPECT_EQ(WaitForSingleObject(thread, 5000), DWORD{WAIT_OBJECT_0})
        << "the thread's end";
    CloseHandle(thread);
  }
  timeKillEvent(id);
  let_killed_deliveries_end();
  CloseHandle(event);
}

void CALLBACK ignore_tick(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

DWORD WINAPI return_at_once(LPVOID) { return 0; }

// What our layer refuses because the programs never use it, and the
// resolution, a hint taken whatever its value.
void refused_requests_and_any_resolution() {
  EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "named"), nullptr);
  EXPECT_EQ(CreateThread(nullptr, 0, return_at_once, nullptr, 4, nullptr),
            nullptr)
      << "suspended";
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(timeSetEvent(1, 1, nullptr, 0, TIME_PERIODIC), 0u);
  EXPECT_EQ(timeKillEvent(0), MMRESULT{MMSYSERR_INVALPARAM});
  EXPECT_EQ(timeBeginPeriod(1000001), MMRESULT{TIMERR_NOCANDO});
  for (UINT flags : {0x0u, 0x10u, 0x2u, 0x101u, 0x21u}) {
    EXPECT_EQ(timeSetEvent(1, 1, ignore_tick, 0, flags), 0u)
        << "flags " << flags;
  }
  for (UINT resolution : {0u, 1u, 1000001u, 0xFFFFFFFFu}) {
    const UINT id = timeSetEvent(5, resolution, ignore_tick, 0, TIME_PERIODIC);
    EXPECT_NE(id, 0u) << "resolution " << resolution;
    if (id != 0) timeKillEvent(id);
  }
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

void many_timers_keep_their_schedule() {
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
  std::size_t not_started = 0, ahead = 0;
  long worst = 0;
  for (std::size_t i = 0; i < schedules.size(); ++i) {
    const auto& s = schedules[i];
    if (ids[i] == 0) {
      ++not_started;
      continue;
    }
    const long due =
        static_cast<long>(expiries_due(started[i], Clock::now(), s.period_ms));
    worst = std::max(worst,
                     (due - s.count.load()) * static_cast<long>(s.period_ms));
    if (s.ahead) ++ahead;
  }
  for (UINT id : ids) {
    if (id != 0) timeKillEvent(id);
  }
  let_killed_deliveries_end();
  SCOPED_TRACE(testing::Message() << schedules.size() << " timers");
  EXPECT_EQ(not_started, 0u) << "timers not started";
  EXPECT_EQ(ahead, 0u) << "timers that ran ahead of their schedule";
  EXPECT_LE(worst, 50) << "ms the worst timer was behind its schedule";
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
  SCOPED_TRACE(platform_traits.name);
  GetParam().run();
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
  SCOPED_TRACE(platform_traits.name);
  GetParam().run();
}

INSTANTIATE_TEST_SUITE_P(Cases, PlatformCapacity, testing::ValuesIn(kCapacity),
                         [](const auto& param_info) {
                           return param_info.param.name;
                         });

}  // namespace
