// Misuse of the platform operations, one case a row: each gives its
// documented error value or effect, with no crash, hang or leak (this suite
// also runs under the sanitizers).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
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

std::string expect(bool ok, const std::string& what) { return ok ? "" : what; }

bool one_of(const std::vector<MMRESULT>& allowed, MMRESULT result) {
  return std::find(allowed.begin(), allowed.end(), result) != allowed.end();
}

DWORD WINAPI wait_for_parameter(LPVOID event) {
  WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
  return 0;
}

std::string short_or_null_caps() {
  if (timeGetDevCaps(nullptr, sizeof(TIMECAPS)) != TIMERR_NOCANDO) return "null record";
  for (UINT size : {0u, 4u, 7u}) {
    TIMECAPS caps;
    std::memset(&caps, 0xAB, sizeof caps);
    if (timeGetDevCaps(&caps, size) != TIMERR_NOCANDO) return "accepted a short size";
    if (caps.wPeriodMin != 0xABABABABu || caps.wPeriodMax != 0xABABABABu) {
      return "wrote into a short record";
    }
  }
  return "";
}

std::string periods_out_of_range() {
  TIMECAPS caps{};
  timeGetDevCaps(&caps, sizeof caps);
  if (timeBeginPeriod(0) != TIMERR_NOCANDO) return "begin(0)";
  if (timeEndPeriod(0) != TIMERR_NOCANDO) return "end(0)";
  const MMRESULT beyond = timeBeginPeriod(caps.wPeriodMax + 1);
  if (beyond == TIMERR_NOERROR) timeEndPeriod(caps.wPeriodMax + 1);
  return expect(one_of(platform_traits.period_beyond_max, beyond), "begin(max + 1)");
}

std::string end_without_begin() {
  return expect(one_of(platform_traits.end_without_begin, timeEndPeriod(1)),
                "timeEndPeriod(1) without a begin");
}

std::string kill_unknown_and_killed() {
  if (!one_of(platform_traits.kill_unknown, timeKillEvent(0x7FFFFFF0))) return "unknown id";
  DeliveryRecorder r;
  const UINT id = timeSetEvent(1, 1, record_delivery, r.user(), TIME_PERIODIC);
  if (id == 0) return "no timer";
  if (timeKillEvent(id) != TIMERR_NOERROR) return "first kill";
  return expect(one_of(platform_traits.kill_unknown, timeKillEvent(id)), "second kill");
}

std::string closed_handles_are_dead() {
  const HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!CloseHandle(e)) return "first close";
  if (CloseHandle(e)) return "closed twice";
  if (SetEvent(e)) return "set a closed event";
  if (WaitForSingleObject(e, 0) != WAIT_FAILED) return "waited on a closed handle";
  if (WaitForSingleObject(e, 10) != WAIT_FAILED) return "timed wait on a closed handle";
  return expect(!CloseHandle(nullptr), "closed null");
}

std::string set_event_through_a_thread_handle() {
  const HANDLE go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const HANDLE thread = CreateThread(nullptr, 0, wait_for_parameter, go, 0, nullptr);
  if (thread == nullptr) return "no thread";
  const bool refused = !SetEvent(thread);
  SetEvent(go);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  CloseHandle(go);
  return expect(refused, "SetEvent took a thread handle");
}

std::string many_timers_in_a_row() {
  DeliveryRecorder r;
  for (int i = 0; i < 1000; ++i) {
    const UINT id = timeSetEvent(1, 1, record_delivery, r.user(), TIME_PERIODIC);
    if (id == 0) return "timer " + std::to_string(i) + " not started";
    if (timeKillEvent(id) != TIMERR_NOERROR) return "timer " + std::to_string(i) + " not killed";
  }
  eventually([&] { return r.active.load() == 0; });
  const std::size_t after = r.delivered();
  Sleep(20);
  return expect(r.delivered() == after, "delivered after all were killed");
}

// Ten timers delivering at once while they are killed one by one from
// another thread (Wine runs at most 16 timers at a time).
std::string kill_while_deliveries_run() {
  std::vector<DeliveryRecorder> recorders(10);
  std::vector<UINT> ids;
  for (auto& r : recorders) {
    ids.push_back(timeSetEvent(1, 0, record_delivery, r.user(), TIME_PERIODIC));
    if (ids.back() == 0) return "no timer";
  }
  Sleep(30);
  for (UINT id : ids) {
    if (timeKillEvent(id) != TIMERR_NOERROR) return "kill failed";
  }
  for (auto& r : recorders) {
    if (!eventually([&] { return r.active.load() == 0; })) return "delivery never ended";
  }
  std::vector<std::size_t> counts;
  for (auto& r : recorders) counts.push_back(r.delivered());
  Sleep(20);
  for (std::size_t i = 0; i < recorders.size(); ++i) {
    if (recorders[i].delivered() != counts[i]) return "delivery after kill";
    if (recorders[i].overlapped) return "overlapping deliveries";
  }
  return "";
}

std::string kill_from_inside_the_callback() {
  DeliveryRecorder r;
  r.kill_at = 2;
  const UINT id = timeSetEvent(1, 1, record_delivery, r.user(), TIME_PERIODIC);
  if (id == 0) return "no timer";
  r.timer_id = id;
  if (!eventually([&] { return r.kill_result.load() != kNotKilledYet; })) return "never killed";
  if (r.kill_result.load() != TIMERR_NOERROR) {
    return "kill from callback returned " + std::to_string(r.kill_result.load()) + ", expected 0";
  }
  Sleep(20);
  // The recorder must outlive the callback that killed its timer.
  if (!eventually([&] { return r.active.load() == 0; })) return "callback never returned";
  if (r.delivered() != 2) {
    return std::to_string(r.delivered()) + " deliveries, expected 2: delivered after the kill";
  }
  return expect(one_of(platform_traits.kill_unknown, timeKillEvent(id)), "killed twice");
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
                  " while allocation failed; expected it to " + (fails ? "fail. " : "succeed. ");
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

// An event timer whose target is no live event: closed, a thread, garbage.
std::string timer_on_a_dead_event() {
  const HANDLE closed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  CloseHandle(closed);
  const HANDLE go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const HANDLE thread = CreateThread(nullptr, 0, wait_for_parameter, go, 0, nullptr);
  std::string problems;
  const struct {
    const char* name;
    HANDLE target;
  } targets[] = {{"closed event", closed}, {"thread handle", thread},
                 {"garbage", reinterpret_cast<HANDLE>(0x7FFFFFF0)}};
  for (const auto& t : targets) {
    const UINT id = timeSetEvent(1, 1, reinterpret_cast<LPTIMECALLBACK>(t.target), 0,
                                 TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
    if (platform_traits.refuses_dead_event_target && id != 0) {
      problems += std::string(t.name) + ": timer " + std::to_string(id) + ", expected 0. ";
    }
    if (id != 0) timeKillEvent(id);
  }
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
  if (thread == nullptr) return "no thread";
  WaitForSingleObject(thread, INFINITE);
  const BOOL result = SetThreadPriority(thread, THREAD_PRIORITY_ABOVE_NORMAL);
  CloseHandle(thread);
  const auto& allowed = platform_traits.priority_of_ended_thread;
  return expect(std::find(allowed.begin(), allowed.end(), result) != allowed.end(),
                "SetThreadPriority on an ended thread returned " + std::to_string(result));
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
  const unsigned fast = limit ? limit - limit / 10 : kFast, slow = limit ? limit / 10 : kSlow;
  std::vector<Schedule> schedules(fast + slow);
  std::vector<UINT> ids;
  std::vector<Clock::time_point> started;
  for (std::size_t i = 0; i < schedules.size(); ++i) {
    auto& s = schedules[i];
    s.period_ms = i < fast ? 1 : 10;
    s.not_before = Clock::now();
    ids.push_back(timeSetEvent(s.period_ms, 1, keep_schedule, reinterpret_cast<DWORD_PTR>(&s),
                               TIME_PERIODIC));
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
    const long due = static_cast<long>(expiries_due(started[i], Clock::now(), s.period_ms));
    worst = std::max(worst, (due - s.count.load()) * static_cast<long>(s.period_ms));
    if (s.ahead) problems += "timer " + std::to_string(i) + " ran ahead of its schedule. ";
  }
  for (UINT id : ids) {
    if (id != 0) timeKillEvent(id);
  }
  if (worst > 50) problems += "worst timer " + std::to_string(worst) + " ms behind, expected <= 50. ";
  return problems;
}

const Misuse kMisuses[] = {
    {"ShortOrNullTimeCaps", short_or_null_caps},
    {"PeriodsOutOfRange", periods_out_of_range},
    {"EndPeriodWithoutBegin", end_without_begin},
    {"KillUnknownOrKilledTimer", kill_unknown_and_killed},
    {"UseOfClosedHandles", closed_handles_are_dead},
    {"SetEventThroughAThreadHandle", set_event_through_a_thread_handle},
    {"ThousandTimersStartedAndKilledInARow", many_timers_in_a_row},
    {"KillWhileDeliveriesRun", kill_while_deliveries_run},
    {"KillFromInsideTheCallback", kill_from_inside_the_callback},
    {"AllocationFailsInEachOperation", allocation_failures,
     [] {
       return allocation_failures_injected ? nullptr
                                           : "allocation failures cannot be injected here";
     }},
    {"EventTimerOnADeadEventHandle", timer_on_a_dead_event},
    {"PriorityOfAnEndedThread", priority_of_an_ended_thread},
    {"ManyTimersKeepTheirSchedule", many_timers_keep_their_schedule},
};

class PlatformMisuse : public testing::TestWithParam<Misuse> {};

TEST_P(PlatformMisuse, GivesItsDocumentedResult) {
  if (GetParam().unavailable != nullptr) {
    if (const char* why = GetParam().unavailable()) GTEST_SKIP() << why;
  }
  EXPECT_EQ(GetParam().run(), "") << platform_traits.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, PlatformMisuse, testing::ValuesIn(kMisuses),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
