// How the expiries of timers on an event settle, with synthetic times: each
// case is a few steps (look at the event, a thread's SetEvent, a kill, a new
// wait) and what they add up to, down to when each wait still queued sleeps
// until.
#include "linux_layer/settlement.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

namespace {

using linux_layer::Clock;
using linux_layer::QueuedWait;
using linux_layer::TimerSchedule;
using linux_layer::WaitOutcome;
using std::chrono::microseconds;

const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
constexpr long kNever = -1;  // a wait with no limit; a wait that no expiry
                             // releases

enum class Op {
  kLook,  // someone takes the event's lock at `us` and settles
  kSet,   // a thread's SetEvent (after settling at `us`)
  kKill,  // timer `arg` is killed at `us`: settle, then detach
  kWait,  // after settling at `us`, a wait with deadline `arg` queues
};

struct Step {
  Op op;
  long us;
  long arg = 0;
};

// Fields in the order a reader takes a case in, not the tightest packing.
struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding)
  const char* name;
  std::vector<long> periods_us;  // every timer starts at t0
  bool manual_reset;
  std::vector<long> deadlines_us;  // waits queued at t0, in arrival order
  std::vector<Step> steps;
  // What the steps add up to. Per wait, t0's then each kWait's: R released,
  // T timed out, . still queued.
  std::string outcomes;
  bool set;
  std::uint64_t merged_expiries;       // expiries that found the event set
  std::vector<std::uint64_t> applied;  // per timer
  // Due time of the expiry each wait still queued sleeps until.
  std::vector<long> wakes_us;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Clock::time_point at(long us) {
  return us == kNever ? Clock::time_point::max() : t0 + microseconds(us);
}

long us_of(Clock::time_point time) {
  if (time == Clock::time_point::max()) return kNever;
  return static_cast<long>(
      std::chrono::duration_cast<microseconds>(time - t0).count());
}

// The head's thread cannot run while 30 expiries fall due; the waiter
// behind it takes each of its own, waiting again after each.
Case head_stalled_for_thirty_expiries() {
  Case c{"AHeadStalledForThirtyExpiries",
         {1000},
         false,
         {kNever, kNever},
         {{Op::kLook, 2000}},
         std::string(31, 'R') + ".",
         false,
         0,
         {31},
         {32000}};
  for (long k = 2; k <= 30; ++k) {
    c.steps.push_back({Op::kWait, k * 1000, kNever});
    c.steps.push_back({Op::kLook, (k + 1) * 1000});
  }
  c.steps.push_back({Op::kWait, 31000, kNever});
  c.steps.push_back({Op::kLook, 31500});  // the head's thread runs at last
  return c;
}

std::vector<Case> cases() {
  return {
      {"OneWaiterOneExpiry",
       {1000},
       false,
       {kNever},
       {{Op::kLook, 1000}},
       "R",
       false,
       0,
       {1},
       {}},
      {"WaiterHeldTwoAndAHalfPeriods",
       {1000},
       false,
       {kNever},
       {{Op::kLook, 3500}},
       "R",
       true,
       1,
       {3},
       {}},
      {"NoWaiterForOneSecond",
       {1000},
       false,
       {},
       {{Op::kLook, 1'000'000}},
       "",
       true,
       999,
       {1000},
       {}},
      {"ASetFromAThreadBetweenTwoExpiries",
       {1000},
       false,
       {},
       {{Op::kLook, 1000}, {Op::kSet, 1500}, {Op::kLook, 2000}},
       "",
       true,
       1,
       {2},
       {}},
      {"KillAfterAnExpiryCameDueBeforeAnyoneLooked",
       {1000},
       false,
       {},
       {{Op::kKill, 1200, 0}, {Op::kLook, 50'000}},
       "",
       true,
       0,
       {1},
       {}},
      {"AKilledTimerWakesNobody",
       {1000},
       false,
       {kNever},
       {{Op::kKill, 500, 0}},
       ".",
       false,
       0,
       {0},
       {kNever}},
      {"TwoTimersOnOneEvent",
       {1000, 3000},
       false,
       {kNever, kNever},
       {{Op::kLook, 6000}},
       "RR",
       true,
       5,
       {6, 2},
       {}},
      {"TwoTimersReplayedInDueOrderAgainstDeadlines",
       {1000, 1500},
       false,
       {kNever, 1200, 1800, kNever},
       {{Op::kLook, 2000}},
       "RTRR",
       false,
       0,
       {2, 1},
       {}},
      {"ManualResetWithTwoWaiters",
       {1000},
       true,
       {kNever, kNever},
       {{Op::kLook, 2000}},
       "RR",
       true,
       1,
       {2},
       {}},
      {"ManualResetReleasesOnlyWaitsStillQueued",
       {1000},
       true,
       {500, kNever},
       {{Op::kLook, 1000}},
       "TR",
       true,
       0,
       {1},
       {}},
      {"TwoWaitersTwoExpiries",
       {1000},
       false,
       {kNever, kNever},
       {{Op::kLook, 2000}},
       "RR",
       false,
       0,
       {2},
       {}},
      {"NothingDueYet",
       {1000},
       false,
       {kNever},
       {{Op::kLook, 999}},
       ".",
       false,
       0,
       {0},
       {1000}},
      {"LookingTwiceAppliesEachExpiryOnce",
       {1000},
       false,
       {kNever, kNever, kNever},
       {{Op::kLook, 2000}, {Op::kLook, 2000}},
       "RR.",
       false,
       0,
       {2},
       {3000}},
      {"HeadTimesOutBeforeTheNextExpiryAndRunsOnlyAfterIt",
       {20000},
       false,
       {5000, kNever, kNever},
       {{Op::kLook, 30000}},
       "TR.",
       false,
       0,
       {1},
       {40000}},
      head_stalled_for_thirty_expiries(),
      {"ADeadlineAtTheDueTimeTakesNoExpiry",
       {1000},
       false,
       {1000, kNever},
       {{Op::kLook, 1000}},
       "TR",
       false,
       0,
       {1},
       {}},
      {"AWaiterBehindTimesOutAndTheNextTakesItsExpiry",
       {1000},
       false,
       {kNever, 1500, kNever},
       {{Op::kLook, 2000}},
       "RTR",
       false,
       0,
       {2},
       {}},
      {"AThreadsSetHandsTheWakeToTheHead",
       {},
       false,
       {kNever, kNever},
       {{Op::kSet, 100}},
       "R.",
       false,
       0,
       {},
       {kNever}},
      {"AThreadsSetSkipsAWaitPastItsDeadline",
       {},
       false,
       {500},
       {{Op::kSet, 800}},
       "T",
       true,
       0,
       {},
       {}},
      {"WaitersSleepToTheirOwnExpiries",
       {1000},
       false,
       {kNever, kNever, 1500, kNever},
       {{Op::kLook, 500}},
       "....",
       false,
       0,
       {0},
       {1000, 2000, kNever, 3000}},
      {"WaitersSleepToExpiriesOfTwoTimersInDueOrder",
       {1000, 1500},
       false,
       {kNever, kNever, kNever, kNever, kNever, kNever},
       {{Op::kLook, 0}},
       "......",
       false,
       0,
       {0, 0},
       {1000, 1500, 2000, 3000, 3000, 4000}},
      {"ManualResetWaitersAllSleepToTheNextExpiry",
       {1000},
       true,
       {kNever, 1500, 500},
       {{Op::kLook, 0}},
       "...",
       false,
       0,
       {0},
       {1000, 1000, kNever}},
  };
}

char letter(WaitOutcome outcome) {
  switch (outcome) {
    case WaitOutcome::kReleased:
      return 'R';
    case WaitOutcome::kTimedOut:
      return 'T';
    case WaitOutcome::kQueued:
      break;
  }
  return '.';
}

class Settling : public testing::TestWithParam<Case> {};

TEST_P(Settling, AddsUpAsASetAtEachDueTimeWould) {
  const Case& c = GetParam();
  std::vector<TimerSchedule> timers;
  for (std::size_t i = 0; i < c.periods_us.size(); ++i) {
    timers.push_back(
        {static_cast<UINT>(i + 1), microseconds(c.periods_us[i]), t0});
  }
  std::vector<TimerSchedule> killed;
  std::deque<QueuedWait> waits;  // stays where it is as it grows
  linux_layer::WaitQueue queue;
  const auto queue_wait = [&](long deadline_us) {
    waits.push_back(QueuedWait{.deadline = at(deadline_us)});
    queue.push_back(waits.back());
  };
  for (long deadline : c.deadlines_us) queue_wait(deadline);
  std::uint64_t merged = 0;
  bool set = false;
  for (const Step& step : c.steps) {
    merged +=
        linux_layer::settle(timers, queue, c.manual_reset, set, at(step.us))
            .merged;
    if (step.op == Op::kSet) {
      linux_layer::apply_set(queue, c.manual_reset, set);
    } else if (step.op == Op::kKill) {
      const auto killed_at = timers.begin() + step.arg;
      killed.push_back(*killed_at);
      timers.erase(killed_at);
    } else if (step.op == Op::kWait) {
      queue_wait(step.arg);
    }
  }
  std::string outcomes;
  for (const auto& w : waits) outcomes += letter(w.outcome);
  EXPECT_EQ(outcomes, c.outcomes);
  EXPECT_EQ(set, c.set);
  EXPECT_EQ(merged, c.merged_expiries);
  linux_layer::predict_releases(timers, queue, c.manual_reset);
  std::vector<long> wakes;
  for (const QueuedWait* w = queue.first; w != nullptr; w = w->next) {
    wakes.push_back(us_of(w->release_due));
  }
  EXPECT_EQ(wakes, c.wakes_us);
  timers.insert(timers.end(), killed.begin(), killed.end());
  std::vector<std::uint64_t> applied(c.applied.size());
  for (const auto& t : timers) applied[t.id - 1] = t.applied;
  EXPECT_EQ(applied, c.applied);
}

INSTANTIATE_TEST_SUITE_P(Cases, Settling, testing::ValuesIn(cases()),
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

// The n-th expiry not yet applied is the release the prediction gives the
// n-th of waits without deadlines, and as many fall due by then: across
// timers with different periods and applied counts, and expiries that
// coincide.
TEST(Settling, TheNthDueExpiryIsTheNthWaitsRelease) {
  const std::vector<std::vector<TimerSchedule>> schedules{
      {{1, microseconds(10000), t0, 3}},
      {{1, microseconds(3000), t0, 2}, {2, microseconds(1000), t0, 7}},
      {{1, microseconds(2000), t0}, {2, microseconds(4000), t0}},
      {{1, microseconds(1500), t0, 1},
       {2, microseconds(2500), t0},
       {3, microseconds(700), t0, 9}},
  };
  constexpr std::size_t kWaits = 40;
  for (const auto& timers : schedules) {
    SCOPED_TRACE(timers.size());
    std::vector<QueuedWait> waits(kWaits);
    linux_layer::WaitQueue queue;
    for (auto& w : waits) queue.push_back(w);
    linux_layer::predict_releases(timers, queue, false);
    for (std::size_t n = 1; n <= kWaits; ++n) {
      const auto due = linux_layer::nth_due(timers, n);
      EXPECT_EQ(due, waits[n - 1].release_due) << "n = " << n;
      EXPECT_GE(linux_layer::due_through(timers, due), n);
      EXPECT_LT(linux_layer::due_through(timers, due - microseconds(1)), n);
    }
  }
  EXPECT_EQ(linux_layer::nth_due({}, 1), Clock::time_point::max());
}

TEST(Settling, TheSettledChainHoldsEachReleaseAndTimeoutOnceUnlinked) {
  std::vector<TimerSchedule> timers{{1, microseconds(1000), t0}};
  QueuedWait late{.deadline = at(500)}, first, second;
  linux_layer::WaitQueue queue;
  for (QueuedWait* w : {&late, &first, &second}) queue.push_back(*w);
  bool set = false;
  const auto s = linux_layer::settle(timers, queue, false, set, at(1000));
  std::vector<const QueuedWait*> chain;
  for (const QueuedWait* w = s.settled; w != nullptr; w = w->next_settled) {
    chain.push_back(w);
  }
  EXPECT_EQ(chain, (std::vector<const QueuedWait*>{&late, &first}));
  EXPECT_EQ(s.released, 1u);
  EXPECT_EQ(s.timed_out, 1u);
  EXPECT_EQ(queue.first, &second);
  EXPECT_EQ(queue.last, &second);
  EXPECT_EQ(second.prev, nullptr);
}

}  // namespace
