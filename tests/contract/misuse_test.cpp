// Misuse of the platform operations, one case a row: each gives its
// documented error value or effect, with no crash, hang or leak (this suite
// also runs under the sanitizers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "contract_support.h"

namespace {

struct Misuse {
  const char* name;
  // Runs the misuse; returns "" when everything was as documented, else
  // what went wrong.
  std::function<std::string()> run;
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
  if (!eventually([&] { return r.kill_result.load() != 0xFFFF; })) return "never killed";
  if (r.kill_result.load() != TIMERR_NOERROR) return "kill from callback failed";
  Sleep(20);
  if (r.delivered() != 2) return "delivered after the kill";
  return expect(one_of(platform_traits.kill_unknown, timeKillEvent(id)), "killed twice");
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
};

class PlatformMisuse : public testing::TestWithParam<Misuse> {};

TEST_P(PlatformMisuse, GivesItsDocumentedResult) {
  EXPECT_EQ(GetParam().run(), "") << platform_traits.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, PlatformMisuse, testing::ValuesIn(kMisuses),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
