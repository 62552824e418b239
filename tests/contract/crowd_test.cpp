// A crowd of threads waiting on one event that a periodic timer and another
// thread's SetEvent both set: each set and each expiry releases one waiter,
// and a set does not wait on the crowd.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <thread>
#include <vector>

#include "contract_support.h"

namespace {

using std::chrono::duration;

TEST(Crowd, EachSetAndExpiryReleasesOneWaiterAndSetsStayQuick) {
  constexpr int kWaiters = 300;
  constexpr UINT kPeriodMs = 10;
  constexpr auto kRun = milliseconds(2000);
  const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> releases{0};
  std::atomic<int> ended{0};
  std::vector<std::thread> crowd;
  crowd.reserve(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    crowd.emplace_back([&] {
      for (;;) {
        WaitForSingleObject(event, INFINITE);
        if (stop.load()) break;
        releases.fetch_add(1);
      }
      ended.fetch_add(1);
    });
  }
  Sleep(200);  // nothing tells when a thread is inside its wait: give it time
  const auto start = Clock::now();
  const UINT id =
      timeSetEvent(kPeriodMs, 1, reinterpret_cast<LPTIMECALLBACK>(event), 0,
                   TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
  ASSERT_NE(id, 0u);
  std::uint64_t sets = 0;
  Clock::duration setting{0};
  while (Clock::now() < start + kRun) {
    const auto before = Clock::now();
    SetEvent(event);
    setting += Clock::now() - before;
    ++sets;
    Sleep(1);
  }
  timeKillEvent(id);
  const auto killed = Clock::now();
  Sleep(200);  // for the releases on their way to be counted
  stop.store(true);
  // Each set from here on lets one waiter see the stop.
  const bool all_ended = eventually([&] {
    SetEvent(event);
    return ended.load() == kWaiters;
  });
  for (auto& t : crowd) {
    if (all_ended) {
      t.join();
    } else {
      t.detach();
    }
  }
  ASSERT_TRUE(all_ended) << ended.load() << " of the crowd ended";
  CloseHandle(event);

  const std::uint64_t due = expiries_due(start, killed, kPeriodMs);
  const double set_us =
      duration<double, std::micro>(setting).count() / static_cast<double>(sets);
  EXPECT_LE(releases.load(), sets + due) << "more releases than sets and "
                                            "expiries";
  // With the crowd always queued, no set finds the event clear of waiters.
  EXPECT_GE(releases.load(), sets) << "a set released nobody";
  // A set that waits on the crowd manages a few hundred in 2 s.
  EXPECT_GT(sets, 1000u) << "sets in " << kRun.count() << " ms";
  EXPECT_LT(set_us, 1000) << "SetEvent's mean, in us";
  std::cout << sets << " sets, " << due << " expiries due, " << releases.load()
            << " releases; SetEvent " << set_us << " us on average\n";
}

}  // namespace
