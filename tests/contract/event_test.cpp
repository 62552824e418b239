// CreateEventA, SetEvent, ResetEvent and WaitForSingleObject on events.
#include <gtest/gtest.h>

#include <thread>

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
  EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_TIMEOUT) << "three sets, two wakes";
}

TEST(Event, InitialStateAndManualReset) {
  EventHandle initially_set(FALSE, TRUE);
  EXPECT_EQ(WaitForSingleObject(initially_set.h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(initially_set.h, 0), WAIT_TIMEOUT);

  EventHandle manual(TRUE, FALSE);
  EXPECT_TRUE(SetEvent(manual.h));
  EXPECT_EQ(WaitForSingleObject(manual.h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual.h, 0), WAIT_OBJECT_0) << "a wait reset it";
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

}  // namespace
