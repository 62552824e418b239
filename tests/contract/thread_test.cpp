// CreateThread, SetThreadPriority, WaitForSingleObject on threads, and
// CloseHandle of a running thread.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "contract_support.h"
#include "thread_probe.h"

namespace {

struct Handoff {
  // Both events are auto-reset, so one SetEvent lets one wait through.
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
  // Set before done is signalled, so whoever done releases finds it true.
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
  // The thread is still blocked on go, so this wait must use up its 20 ms.
  EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT) << "ended early";
  SetEvent(h.go);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(h.finished.load());
  // A thread stays signalled once ended: the wait before this one did not use that up.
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
  // With the thread's handle closed, done is the only way left to learn that it went on running.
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
  // Waits for the end because the thread uses h, which lives on this stack.
  WaitForSingleObject(thread, INFINITE);
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_FALSE(SetThreadPriority(thread, THREAD_PRIORITY_NORMAL)) << "closed";
}

// A new thread starts at normal priority on the process's CPUs, whoever
// creates it: a timer's callback, a TIME_CRITICAL thread, an IDLE one, a
// thread kept to one CPU.
struct NewThreadReport {
  // Manual-reset, so it stays set after the test's wait. An auto-reset event would be cleared by
  // that wait, and the next expiry would create another reporter.
  HANDLE made = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Stays so when no reporter could be created, which fails the test's comparison with "".
  std::string differs = "never ran";
  ~NewThreadReport() { CloseHandle(made); }
};

DWORD WINAPI report_start(LPVOID report) {
  static_cast<NewThreadReport*>(report)->differs =
      differs_from_a_new_normal_thread();
  return 0;
}

// Creates the reporting thread and waits for its end; then signals made.
void create_reporter(NewThreadReport& report) {
  // The reporter has ended before made is set, so whoever sees made set can read differs without a
  // lock.
  const HANDLE thread =
      CreateThread(nullptr, 0, report_start, &report, 0, nullptr);
  if (thread != nullptr) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  SetEvent(report.made);
}

void CALLBACK create_from_callback(UINT, UINT, DWORD_PTR user, DWORD_PTR,
                                   DWORD_PTR) {
  auto& report = *reinterpret_cast<NewThreadReport*>(user);
  // The timer is periodic: the first expiry does the work, and later ones find made set and leave
  // the report alone.
  if (WaitForSingleObject(report.made, 0) == WAIT_TIMEOUT)
    create_reporter(report);
}

struct Creator {
  int level;
  bool pinned;
  NewThreadReport* report;
  HANDLE go;
};

DWORD WINAPI create_from_a_thread(LPVOID parameter) {
  auto& c = *static_cast<Creator*>(parameter);
  // Holds the creator back until the test has set its priority, so that the reporter is created at
  // that level.
  WaitForSingleObject(c.go, INFINITE);
  // Leaving here keeps differs at "never ran", so a failed pinning shows up as a test failure.
  if (c.pinned && !pin_to_one_cpu()) return 1;
  create_reporter(*c.report);
  return 0;
}

TEST(Thread, StartsNormalOnTheProcessCpusWhoeverCreatesIt) {
  {
    NewThreadReport report;
    const UINT id =
        timeSetEvent(1, 1, create_from_callback,
                     reinterpret_cast<DWORD_PTR>(&report), TIME_PERIODIC);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(WaitForSingleObject(report.made, 5000), WAIT_OBJECT_0);
    timeKillEvent(id);
    // The report is local to this block, and a callback still in progress after the kill may be
    // using it.
    let_killed_deliveries_end();
    EXPECT_EQ(report.differs, "") << "created from a timer's callback";
  }
  const struct {
    const char* name;
    int level;
    bool pinned;
  } creators[] = {
      {"a time-critical thread", THREAD_PRIORITY_TIME_CRITICAL, false},
      {"an idle thread", THREAD_PRIORITY_IDLE, false},
      {"a thread kept to one CPU", THREAD_PRIORITY_NORMAL, true}};
  for (const auto& c : creators) {
    NewThreadReport report;
    Creator creator{c.level, c.pinned, &report,
                    CreateEventA(nullptr, FALSE, FALSE, nullptr)};
    const HANDLE thread =
        CreateThread(nullptr, 0, create_from_a_thread, &creator, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(SetThreadPriority(thread, c.level));
    SetEvent(creator.go);
    // The creator returns only after its reporter has ended, so waiting for the creator is enough
    // to read differs, and creator and report outlive both threads.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(creator.go);
    EXPECT_EQ(report.differs, "") << "created from " << c.name;
  }
}

}  // namespace
