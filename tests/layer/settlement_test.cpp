// How the expiries of timers on an event settle, with synthetic times: each
// case is a few steps (look at the event, a thread's SetEvent, a kill) and
// what they add up to.
#include "linux_layer/settlement.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <vector>

namespace {

using linux_layer::Clock;
using linux_layer::TimerSchedule;
using std::chrono::microseconds;

const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

enum class Op {
  kLook,  // someone takes the event's lock at `us` and settles
  kSet,   // a thread's SetEvent (after settling at `us`)
  kKill,  // timer `timer` is killed at `us`: settle, then detach
};

struct Step {
  Op op;
  long us;
  std::size_t timer = 0;
};

// Fields in the order a reader takes a case in, not the tightest packing.
struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding)
  const char* name;
  std::vector<long> periods_us;  // every timer starts at t0
  bool manual_reset;
  std::size_t waiters;  // blocked at t0
  std::vector<Step> steps;
  // What the steps add up to.
  std::size_t released;
  bool set;
  std::uint64_t merged_expiries;       // expiries that found the event set
  std::vector<std::uint64_t> applied;  // per timer
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"OneWaiterOneExpiry",
     {1000},
     false,
     1,
     {{Op::kLook, 1000}},
     1,
     false,
     0,
     {1}},
    {"WaiterHeldTwoAndAHalfPeriods",
     {1000},
     false,
     1,
     {{Op::kLook, 3500}},
     1,
     true,
     1,
     {3}},
    {"NoWaiterForOneSecond",
     {1000},
     false,
     0,
     {{Op::kLook, 1'000'000}},
     0,
     true,
     999,
     {1000}},
    {"ASetFromAThreadBetweenTwoExpiries",
     {1000},
     false,
     0,
     {{Op::kLook, 1000}, {Op::kSet, 1500}, {Op::kLook, 2000}},
     0,
     true,
     1,
     {2}},
    {"KillAfterAnExpiryCameDueBeforeAnyoneLooked",
     {1000},
     false,
     0,
     {{Op::kKill, 1200, 0}, {Op::kLook, 50'000}},
     0,
     true,
     0,
     {1}},
    {"TwoTimersOnOneEvent",
     {1000, 3000},
     false,
     2,
     {{Op::kLook, 6000}},
     2,
     true,
     5,
     {6, 2}},
    {"ManualResetWithTwoWaiters",
     {1000},
     true,
     2,
     {{Op::kLook, 2000}},
     2,
     true,
     1,
     {2}},
    {"TwoWaitersTwoExpiries",
     {1000},
     false,
     2,
     {{Op::kLook, 2000}},
     2,
     false,
     0,
     {2}},
    {"NothingDueYet", {1000}, false, 1, {{Op::kLook, 999}}, 0, false, 0, {0}},
    {"LookingTwiceAppliesEachExpiryOnce",
     {1000},
     false,
     3,
     {{Op::kLook, 2000}, {Op::kLook, 2000}},
     2,
     false,
     0,
     {2}},
};

class Settling : public testing::TestWithParam<Case> {};

TEST_P(Settling, AddsUpAsASetAtEachDueTimeWould) {
  const Case& c = GetParam();
  std::vector<TimerSchedule> timers;
  for (std::size_t i = 0; i < c.periods_us.size(); ++i) {
    timers.push_back(
        {static_cast<UINT>(i + 1), microseconds(c.periods_us[i]), t0});
  }
  std::vector<TimerSchedule> killed;
  std::size_t waiters = c.waiters, released = 0;
  std::uint64_t merged = 0;
  bool set = false;
  const auto look = [&](long us) {
    const auto s = linux_layer::settle(timers, waiters, c.manual_reset, set,
                                       t0 + microseconds(us));
    waiters -= s.released;
    released += s.released;
    merged += s.merged;
  };
  for (const Step& step : c.steps) {
    look(step.us);
    if (step.op == Op::kSet) {
      const auto s = linux_layer::apply_sets(1, waiters, c.manual_reset, set);
      waiters -= s.released;
      released += s.released;
    } else if (step.op == Op::kKill) {
      killed.push_back(timers[step.timer]);
      timers.erase(timers.begin() + static_cast<long>(step.timer));
    }
  }
  EXPECT_EQ(released, c.released);
  EXPECT_EQ(set, c.set);
  EXPECT_EQ(merged, c.merged_expiries);
  timers.insert(timers.end(), killed.begin(), killed.end());
  std::vector<std::uint64_t> applied(c.applied.size());
  for (const auto& t : timers) applied[t.id - 1] = t.applied;
  EXPECT_EQ(applied, c.applied);
}

INSTANTIATE_TEST_SUITE_P(Cases, Settling, testing::ValuesIn(kCases),
                         [](const auto& param_info) {
                           return param_info.param.name;
                         });

TEST(Settling, NextDueIsTheEarliestUnappliedExpiryOfAnyTimer) {
  std::vector<TimerSchedule> timers;
  EXPECT_EQ(linux_layer::next_due(timers), Clock::time_point::max());
  timers.push_back({1, microseconds(3000), t0, 2});  // next at 9 ms
  timers.push_back({2, microseconds(1000), t0, 7});  // next at 8 ms
  EXPECT_EQ(linux_layer::next_due(timers), t0 + microseconds(8000));
}

TEST(Settling, SetsOnASetEventOrWithWaitersFollowTheRule) {
  bool set = true;
  auto s = linux_layer::apply_sets(3, 0, false, set);
  EXPECT_EQ(s.merged, 3u) << "a set event stays as it is";
  set = false;
  s = linux_layer::apply_sets(1, 2, false, set);
  EXPECT_EQ(s.released, 1u);
  EXPECT_FALSE(set) << "a wake handed over leaves the event clear";
  set = false;
  s = linux_layer::apply_sets(0, 2, true, set);
  EXPECT_EQ(s.released, 0u);
  EXPECT_FALSE(set) << "no set, no change";
}

}  // namespace
