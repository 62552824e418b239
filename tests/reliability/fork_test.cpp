// Forks while other threads are inside the layer: each child makes the same
// call once and must exit cleanly, never abort on a lock the fork left held
// nor hang on one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "sanitizer.h"
#include "windows_api.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kForks = 300;
constexpr int kBusyThreads = 3;

struct Outcome {
  int aborted = 0;  // killed by a signal or a nonzero status
  int hung = 0;     // still running long after its one call
};

// Waits for the child, loosely: a child that has not ended within seconds
// is stuck, and is killed so the run goes on.
void collect(pid_t child, Outcome& outcome) {
  const auto give_up = steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (steady_clock::now() > give_up) {
      ++outcome.hung;
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++outcome.aborted;
}

// Forks kForks times while kBusyThreads threads run busy in a loop; each
// child runs child_call once and exits.
Outcome fork_beside(const std::function<void()>& busy, void (*child_call)()) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.reserve(kBusyThreads);
  for (int i = 0; i < kBusyThreads; ++i) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) busy();
    });
  }
  Outcome outcome;
  for (int i = 0; i < kForks; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      child_call();
      _exit(0);
    }
    if (child < 0) {
      ++outcome.aborted;
      continue;
    }
    collect(child, outcome);
  }
  stop = true;
  for (auto& t : threads) t.join();
  return outcome;
}

HANDLE event = nullptr;    // auto-reset, shared by the busy threads
HANDLE sleeper = nullptr;  // a layer thread, blocked until the case ends
HANDLE release = nullptr;

DWORD WINAPI sleep_until_released(LPVOID) {
  WaitForSingleObject(release, INFINITE);
  return 0;
}

class Fork : public testing::Test {
 protected:
  UINT timer = 0;

  void SetUp() override {
    event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    sleeper =
        CreateThread(nullptr, 0, sleep_until_released, nullptr, 0, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_NE(sleeper, nullptr);
    // Expiries give each set and wait more to do under the event's lock.
    timer = timeSetEvent(1, 1, reinterpret_cast<LPTIMECALLBACK>(event), 0,
                         TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
    ASSERT_NE(timer, 0u);
  }
  void TearDown() override {
    if (timer != 0) timeKillEvent(timer);
    if (sleeper == nullptr) return;
    SetEvent(release);
    WaitForSingleObject(sleeper, INFINITE);
    CloseHandle(sleeper);
    CloseHandle(release);
    CloseHandle(event);
    sleeper = release = event = nullptr;
  }
};

void set_and_take() {
  SetEvent(event);
  WaitForSingleObject(event, 1);
}

void churn_handles() {
  CloseHandle(CreateEventA(nullptr, FALSE, FALSE, nullptr));
}

void hold_a_period() {
  timeBeginPeriod(1);
  timeEndPeriod(1);
}

void set_priority() {
  SetThreadPriority(sleeper, THREAD_PRIORITY_BELOW_NORMAL);
  SetThreadPriority(sleeper, THREAD_PRIORITY_NORMAL);
}

void wait_briefly() { WaitForSingleObject(event, 0); }

const struct ForkCase {
  const char* name;
  void (*busy)();
  void (*child_call)();
} kCases[] = {
    {"SetEvent", set_and_take, [] { SetEvent(event); }},
    {"Wait", wait_briefly, wait_briefly},
    {"Period", hold_a_period, hold_a_period},
    {"SetThreadPriority", set_priority,
     [] { SetThreadPriority(sleeper, THREAD_PRIORITY_NORMAL); }},
    {"CreateAndClose", churn_handles, churn_handles},
};

TEST_F(Fork, ChildIsWholeWhateverOtherThreadsDo) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = fork_beside(c.busy, c.child_call);
    std::printf("%s: %d aborted, %d hung of %d children\n", c.name,
                outcome.aborted, outcome.hung, kForks);
    EXPECT_EQ(outcome.aborted, 0) << "of " << kForks << " children";
    EXPECT_EQ(outcome.hung, 0) << "of " << kForks << " children";
  }
}

// A first use of the layer, the one that makes its tables, races a fork:
// each round runs in a process that has not used the layer yet, where one
// thread makes its first calls while the other forks, a little later each
// round; the grandchild makes the same calls and must not hang on what the
// first use was amid.
TEST(ForkDuringFirstUse, ChildIsWhole) {
  constexpr int kRounds = 1000;
  // ThreadSanitizer cannot follow a child of a multithreaded fork that
  // uses the parent's locks from a thread of its own, which each round does.
  if (thread_sanitizer_runs())
    GTEST_SKIP() << "ThreadSanitizer starts no thread after a fork of many";
  // Each round's fork is beside a thread that allocates, new to the
  // sanitizer's allocator and so often inside its lock.
  if (address_sanitizer_runs())
    GTEST_SKIP() << "AddressSanitizer's allocator does not survive the fork";
  const auto first_calls = [] {
    CloseHandle(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    timeBeginPeriod(1);
    timeEndPeriod(1);
    timeKillEvent(timeSetEvent(
        5, 1, [](UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}, 0,
        TIME_PERIODIC));
  };
  int failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    const pid_t fresh = fork();
    if (fresh == 0) {
      std::thread first(first_calls);
      const auto until =
          steady_clock::now() + std::chrono::microseconds(round % 200);
      while (steady_clock::now() < until) {
      }
      const pid_t child = fork();
      if (child == 0) {
        alarm(5);  // a hang ends the child by a signal
        first_calls();
        _exit(0);
      }
      int status = 0;
      waitpid(child, &status, 0);
      first.join();
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    int status = 0;
    if (fresh < 0 || waitpid(fresh, &status, 0) != fresh ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      ++failed;
  }
  EXPECT_EQ(failed, 0) << "of " << kRounds << " children";
}

}  // namespace
