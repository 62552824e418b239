// CreateThread, SetThreadPriority, WaitForSingleObject on threads, and
// CloseHandle of a running thread.
#include <gtest/gtest.h>

#include <atomic>

#include "contract_support.h"

namespace {

struct Handoff {
  HANDLE go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> finished{false};
  ~Handoff() {
    CloseHandle(go);
    CloseHandle(done);
  }
};

DWORD WINAPI wait_for_go(LPVOID parameter) {
  auto& h = *static_cast<Handoff*>(parameter);
  WaitForSingleObject(h.go, INFINITE);
  h.finished = true;
  SetEvent(h.done);
  return 0;
}

TEST(Thread, RunsAtOnceAndItsWaitEndsWithIt) {
  Handoff h;
  DWORD id = 0;
  const HANDLE thread = CreateThread(nullptr, 0, wait_for_go, &h, 0, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT) << "ended early";
  SetEvent(h.go);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(h.finished.load());
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "stays ended";
  EXPECT_TRUE(CloseHandle(thread));
}

TEST(Thread, KeepsRunningWhenItsHandleIsClosed) {
  Handoff h;
  const HANDLE thread = CreateThread(nullptr, 0, wait_for_go, &h, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_FAILED);
  SetEvent(h.go);
  EXPECT_EQ(WaitForSingleObject(h.done, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(h.finished.load());
}

TEST(ThreadPriority, RaisesALiveThreadAndRefusesTheRest) {
  Handoff h;
  const HANDLE thread = CreateThread(nullptr, 0, wait_for_go, &h, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_NORMAL));
  EXPECT_FALSE(SetThreadPriority(thread, 7)) << "no such level";
  SetEvent(h.go);
  WaitForSingleObject(thread, INFINITE);
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_FALSE(SetThreadPriority(thread, THREAD_PRIORITY_NORMAL)) << "closed";
}

}  // namespace
