// Both real programs, run again and again while every core is busy: each run
// prints five well-formed reports, exits 0 and ends in time; the counting
// thread's stop never hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "reports.h"
#include "run_program.h"

namespace {

constexpr int kRuns = 10;
constexpr auto kRunLimit = std::chrono::seconds(7);

// Spins one thread per core until destroyed.
class AllCoresBusy {
 public:
  AllCoresBusy() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      threads_.emplace_back([this] {
        volatile unsigned long spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
      });
    }
  }
  ~AllCoresBusy() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

class UnderLoad : public testing::TestWithParam<const char*> {};

TEST_P(UnderLoad, EveryRunReportsAndEndsInTime) {
  AllCoresBusy load;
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

}  // namespace
