// CreateEventA, SetEvent, ResetEvent and WaitForSingleObject on events.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "contract_support.h"

namespace {

struct EventHandle {
  HANDLE h;
  explicit EventHandle(BOOL manual = FALSE, BOOL initially = FALSE)
      : h(CreateEventA(nullptr, manual, initially, nullptr)) {}
  ~EventHandle() { CloseHandle(h); }
};

TEST(Event, AutoResetSignalsNeverAccumulate) {
  EventHandle e;
  ASSERT_NE(e.h, nullptr);
  EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_TIMEOUT) << "created set";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(SetEvent(e.h));
  EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_TIMEOUT)
      << "three sets, two wakes";
}

TEST(Event, InitialStateAndManualReset) {
  EventHandle initially_set(FALSE, TRUE);
  EXPECT_EQ(WaitForSingleObject(initially_set.h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(initially_set.h, 0), WAIT_TIMEOUT);

  EventHandle manual(TRUE, FALSE);
  EXPECT_TRUE(SetEvent(manual.h));
  EXPECT_EQ(WaitForSingleObject(manual.h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual.h, 0), WAIT_OBJECT_0)
      << "a wait reset it";
  EXPECT_TRUE(ResetEvent(manual.h));
  EXPECT_EQ(WaitForSingleObject(manual.h, 0), WAIT_TIMEOUT);
}

TEST(Event, FiniteWaitRunsOutNoEarlier) {
  EventHandle e;
  for (DWORD limit : {1u, 20u, 50u}) {
    const auto start = Clock::now();
    EXPECT_EQ(WaitForSingleObject(e.h, limit), WAIT_TIMEOUT);
    EXPECT_GE(Clock::now() - start + platform_traits.early_tolerance,
              milliseconds(limit))
        << "wait of " << limit << " ms";
  }
}

// A wait ended by SetEvent sees every write made before that SetEvent:
// plain data passed back and forth between two threads, no other sync.
TEST(Event, SetReleasesAndWakeAcquires) {
  EventHandle ping, pong;
  long shared = 0;  // deliberately not atomic
  constexpr long kRounds = 2000;
  std::thread other([&] {
    for (long i = 0; i < kRounds; ++i) {
      WaitForSingleObject(ping.h, INFINITE);
      shared = shared * 2 + 1;
      SetEvent(pong.h);
    }
  });
  long expected = 0;
  bool in_step = true;
  for (long i = 0; i < kRounds; ++i) {
    shared = (shared + 1) % 1000003;
    expected = (expected + 1) % 1000003;
    SetEvent(ping.h);
    WaitForSingleObject(pong.h, INFINITE);
    expected = expected * 2 + 1;
    in_step = in_step && shared == expected;
  }
  other.join();
  EXPECT_TRUE(in_step);
}

TEST(Event, SetWakesABlockedWaiter) {
  EventHandle e;
  DWORD result = WAIT_FAILED;
  std::thread waiter([&] { result = WaitForSingleObject(e.h, INFINITE); });
  Sleep(20);
  EXPECT_TRUE(SetEvent(e.h));
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0);
}

// A set hands the wake to a blocked waiter at once and leaves the event
// clear, so a second set before that waiter runs is kept for the next wait
// (or the next waiter) instead of merging into the first.
class EventHandover : public testing::TestWithParam<int> {};

TEST_P(EventHandover, TwoSetsBackToBackAreTwoWakes) {
  const int waiters = GetParam();
  EventHandle e;
  EventHandle ready(TRUE, FALSE);
  std::atomic<int> wakes{0}, released{0}, blocked{0};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(waiters));
  for (int i = 0; i < waiters; ++i) {
    threads.emplace_back([&] {
      if (++blocked == waiters) SetEvent(ready.h);
      // Finite limits, so a wake that never comes fails instead of hanging.
      if (WaitForSingleObject(e.h, 10000) != WAIT_OBJECT_0) return;
      ++released;
      ++wakes;
      if (WaitForSingleObject(e.h, 200) == WAIT_OBJECT_0) ++wakes;
    });
  }
  WaitForSingleObject(ready.h, INFINITE);
  Sleep(50);  // nothing tells when a thread is inside its wait: give it time
  SetEvent(e.h);
  SetEvent(e.h);
  for (auto& t : threads) t.join();
  EXPECT_EQ(wakes.load(), 2) << waiters << " blocked waiter(s)";
  EXPECT_EQ(released.load(), waiters)
      << "blocked waiters released by the two sets";
  EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_TIMEOUT)
      << "a set was counted twice";
}

INSTANTIATE_TEST_SUITE_P(Waiters, EventHandover, testing::Values(1, 2));

// A timed wait that runs out just as the event is set either takes the set
// or leaves it on the event: one set, exactly one wake, never zero or two.
TEST(Event, TimedWaitRunningOutLosesNoSet) {
  constexpr int kTrials = 60;
  int lost = 0, doubled = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    EventHandle e;
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] { result = WaitForSingleObject(e.h, 4); });
    // Offsets around the wait's limit, so some sets land as it runs out.
    Sleep(static_cast<DWORD>(2 + trial % 5));
    SetEvent(e.h);
    waiter.join();
    const int wakes = (result == WAIT_OBJECT_0) +
                      (WaitForSingleObject(e.h, 0) == WAIT_OBJECT_0);
    lost += wakes == 0;
    doubled += wakes == 2;
  }
  EXPECT_EQ(lost, 0) << "sets lost in " << kTrials << " trials";
  EXPECT_EQ(doubled, 0) << "sets that woke twice in " << kTrials << " trials";
}

TEST(Event, ManualResetReleasesEveryWaiterAndStaysSet) {
  EventHandle e(TRUE, FALSE);
  EventHandle ready(TRUE, FALSE);
  std::atomic<int> wakes{0}, blocked{0};
  std::vector<std::thread> threads;
  threads.reserve(3);
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (++blocked == 3) SetEvent(ready.h);
      if (WaitForSingleObject(e.h, 10000) == WAIT_OBJECT_0) ++wakes;
    });
  }
  WaitForSingleObject(ready.h, INFINITE);
  Sleep(20);
  SetEvent(e.h);
  for (auto& t : threads) t.join();
  EXPECT_EQ(wakes.load(), 3);
  EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_OBJECT_0) << "no longer set";
}

// Only a handle's low 32 bits count (64-bit Windows documents it), so a
// handle truncated to a DWORD and sign-extended back reaches its event,
// however many were made and closed before it. Each is a multiple of 4.
TEST(EventHandleValue, SurvivesTruncationToADword) {
  constexpr int kCycles = 3000;
  int first_wider = -1, first_lost = -1, unaligned = 0;
  for (int i = 0; i < kCycles; ++i) {
    const HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(e, nullptr) << "cycle " << i;
    const auto value = reinterpret_cast<std::uintptr_t>(e);
    const auto dword = static_cast<DWORD>(value);
    const auto back = reinterpret_cast<HANDLE>(
        static_cast<std::intptr_t>(static_cast<std::int32_t>(dword)));
    if (back != e && first_wider < 0) first_wider = i;
    unaligned += (value & 3) != 0;
    const bool reached =
        SetEvent(back) == TRUE && WaitForSingleObject(e, 0) == WAIT_OBJECT_0;
    if (!reached && first_lost < 0) first_lost = i;
    EXPECT_TRUE(CloseHandle(e));
  }
  EXPECT_EQ(first_wider, -1) << "first cycle whose handle needs more than a "
                                "sign-extended DWORD";
  EXPECT_EQ(first_lost, -1)
      << "first cycle whose DWORD round trip no longer reached its event";
  EXPECT_EQ(unaligned, 0) << "handles that are not multiples of 4";
}

HANDLE with_low_bits(HANDLE h, std::uintptr_t bits) {
  return reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(h) | bits);
}

// Windows ignores a handle's low two bits: h | 1, h | 2 and h | 3 reach h's
// event in every operation, and a handle that is not live fails with them as
// without them.
TEST(EventHandleValue, LowTwoBitsAreIgnored) {
  for (const std::uintptr_t bits : {1u, 2u, 3u}) {
    SCOPED_TRACE(testing::Message() << "handle | " << bits);
    const HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    const HANDLE tagged = with_low_bits(e, bits);
    EXPECT_EQ(WaitForSingleObject(tagged, 0), WAIT_TIMEOUT) << "clear event";
    EXPECT_EQ(SetEvent(tagged), TRUE);
    EXPECT_EQ(WaitForSingleObject(tagged, 0), WAIT_OBJECT_0) << "set event";
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT) << "consumed";
    EXPECT_EQ(SetEvent(e), TRUE);
    EXPECT_EQ(ResetEvent(tagged), TRUE);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT) << "reset through it";
    EXPECT_EQ(CloseHandle(tagged), TRUE);
    EXPECT_EQ(CloseHandle(e), FALSE) << "closed through it";
    const HANDLE dead[] = {
        tagged, with_low_bits(nullptr, bits),
        with_low_bits(reinterpret_cast<HANDLE>(0x7FFFFFF0), bits)};
    for (const HANDLE h : dead) {
      EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED) << h;
      EXPECT_EQ(SetEvent(h), FALSE) << h;
      EXPECT_EQ(CloseHandle(h), FALSE) << h;
    }
  }
}

}  // namespace
