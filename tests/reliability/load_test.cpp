// Both real programs, run again and again while every core is busy: each run
// prints five well-formed reports, exits 0 and ends in time; the counting
// thread's stop never hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "busy_threads.h"
#include "platform.h"
#include "reports.h"
#include "rights.h"
#include "run_program.h"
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

// A thread raised above normal keeps up with an event set every millisecond
// while every core runs a normal-priority spinner: the raise must let its
// wakes preempt ordinary work, as on Windows.
TEST(RaisedThread, KeepsUpWithATimerEventBesideBusyCores) {
  if (!realtime_allowed())
    GTEST_SKIP() << "the process may not use real-time scheduling";
  long wakes = 0, due = 0;
  {
    const WakeCounter c;
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(SetThreadPriority(c.thread(), THREAD_PRIORITY_ABOVE_NORMAL));
    const BusyThreads load(core_count(), false);
    const auto start = std::chrono::steady_clock::now();
    const UINT id =
        timeSetEvent(1, 1, reinterpret_cast<LPTIMECALLBACK>(c.event()), 0,
                     TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
    ASSERT_NE(id, 0u);
    Sleep(3000);
    timeKillEvent(id);
    // Read in this order, the wakes can never exceed the expiries due.
    wakes = c.wakes();
    due = static_cast<long>((std::chrono::steady_clock::now() - start) /
                            std::chrono::milliseconds(1));
  }
  EXPECT_LE(wakes, due) << "more wakes than expiries";
  // Loose: a shared machine stalls now and then; losing the preemption
  // costs whole slices of several milliseconds, far more than this.
  EXPECT_GE(wakes, due - due / 50)
      << wakes << " wakes for " << due << " expiries due";
}

}  // namespace
