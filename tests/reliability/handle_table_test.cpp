// The handle table under threads that look handles up while others close
// and reuse their slots: a closed handle never reaches a later object, and
// a lookup racing a close neither fails the close nor touches freed memory
// (the sanitizer builds check the latter).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "windows_api.h"

namespace {

TEST(HandleTable, StaleHandlesNeverReachLaterObjects) {
  std::array<HANDLE, 64> stale{};
  for (HANDLE& h : stale) h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  for (const HANDLE h : stale) ASSERT_TRUE(CloseHandle(h));
  std::atomic<HANDLE> current{CreateEventA(nullptr, FALSE, FALSE, nullptr)};
  std::atomic<bool> stop{false};
  std::atomic<int> stale_worked{0};
  constexpr int kReaders = 4;
  std::vector<std::thread> readers;
  readers.reserve(kReaders);
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        for (const HANDLE h : stale) {
          if (SetEvent(h) || WaitForSingleObject(h, 0) != WAIT_FAILED)
            ++stale_worked;
        }
        // Closed at any moment by the main thread: either result will do.
        const HANDLE live = current.load();
        SetEvent(live);
        WaitForSingleObject(live, 0);
      }
    });
  }
  // New events take the stale handles' slots; none may be set through them.
  int set_through_stale = 0;
  std::array<HANDLE, 16> fresh{};
  for (int round = 0; round < 4000; ++round) {
    for (HANDLE& h : fresh) h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::this_thread::yield();
    for (const HANDLE h : fresh) {
      if (WaitForSingleObject(h, 0) != WAIT_TIMEOUT) ++set_through_stale;
      EXPECT_TRUE(CloseHandle(h));
    }
    const HANDLE old =
        current.exchange(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    EXPECT_TRUE(CloseHandle(old));
    EXPECT_FALSE(SetEvent(old)) << "a closed handle still works";
  }
  stop = true;
  for (auto& t : readers) t.join();
  CloseHandle(current.load());
  EXPECT_EQ(stale_worked.load(), 0);
  EXPECT_EQ(set_through_stale, 0);
}

// Threads that close one handle at once, while others look it up: exactly
// one close succeeds, and its slot goes back to the free list once, so no
// two later events share a handle.
TEST(HandleTable, RacingClosesHaveOneWinner) {
  constexpr int kClosers = 3;
  constexpr int kRounds = 3000;
  std::atomic<HANDLE> target{nullptr};
  std::atomic<int> wins{0};
  std::barrier sync(kClosers + 2);
  std::vector<std::thread> threads;
  threads.reserve(kClosers + 1);
  for (int c = 0; c < kClosers; ++c) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        sync.arrive_and_wait();
        if (CloseHandle(target.load())) ++wins;
        sync.arrive_and_wait();
      }
    });
  }
  // A lookup pinning the slot leaves the free to its unpin.
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      sync.arrive_and_wait();
      SetEvent(target.load());
      sync.arrive_and_wait();
    }
  });
  int rounds_without_one_winner = 0;
  for (int round = 0; round < kRounds; ++round) {
    target = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    wins = 0;
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    if (wins.load() != 1) ++rounds_without_one_winner;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(rounds_without_one_winner, 0);
  std::array<HANDLE, 64> fresh{};
  for (HANDLE& h : fresh) h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(std::set<HANDLE>(fresh.begin(), fresh.end()).size(), fresh.size());
  for (const HANDLE h : fresh) EXPECT_TRUE(CloseHandle(h));
}

// More handles open at once than one block of slots holds, each distinct
// and each reaching its own event.
TEST(HandleTable, ThousandsOpenAtOnce) {
  constexpr std::size_t kOpen = 5000;
  std::vector<HANDLE> events;
  events.reserve(kOpen);
  for (std::size_t i = 0; i < kOpen; ++i) {
    const HANDLE h = CreateEventA(nullptr, TRUE, i % 2 == 0, nullptr);
    ASSERT_NE(h, nullptr);
    events.push_back(h);
  }
  EXPECT_EQ(std::set<HANDLE>(events.begin(), events.end()).size(), kOpen);
  int wrong = 0;
  for (std::size_t i = 0; i < kOpen; ++i) {
    const DWORD expected = i % 2 == 0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    if (WaitForSingleObject(events[i], 0) != expected) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  for (const HANDLE h : events) EXPECT_TRUE(CloseHandle(h));
}

// A process that makes and closes events forever: every handle fits a
// sign-extended DWORD and is a multiple of 4, none comes back within 1024
// lives of its slot (each cycle is at most one), and values do come back,
// so the table holds a bounded number of slots however long it runs. Runs
// until many have come back: how soon depends on how many slots earlier
// handles left free.
TEST(HandleTable, EndlessCyclesKeepValuesSmallAndComeBackLate) {
  constexpr long kMostCycles = 1L << 24;
  constexpr long kReturnsWanted = 4096;
  std::unordered_map<std::uintptr_t, long> last_seen;
  long too_wide = 0, unaligned = 0, came_back = 0;
  long shortest_return = kMostCycles, cycles = 0;
  for (; cycles < kMostCycles && came_back < kReturnsWanted; ++cycles) {
    const HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(e, nullptr) << "cycle " << cycles;
    const auto value = reinterpret_cast<std::uintptr_t>(e);
    too_wide += value > 0x7FFFFFFF;
    unaligned += (value & 3) != 0;
    const auto [seen, first] = last_seen.try_emplace(value, cycles);
    if (!first) {
      ++came_back;
      shortest_return = std::min(shortest_return, cycles - seen->second);
      seen->second = cycles;
    }
    ASSERT_TRUE(CloseHandle(e)) << "cycle " << cycles;
  }
  EXPECT_EQ(too_wide, 0) << "handles beyond a sign-extended DWORD's range";
  EXPECT_EQ(unaligned, 0) << "handles that are not multiples of 4";
  EXPECT_GE(shortest_return, 1024) << "cycles before a value came back";
  EXPECT_EQ(came_back, kReturnsWanted)
      << last_seen.size() << " distinct values in " << cycles
      << " cycles: slots are not reused";
}

}  // namespace
