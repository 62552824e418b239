// Forks from inside a timer callback: each child delivers none of the
// parent's timers, cannot stop them (they are not its own), and its own
// timer ticks.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "contract_support.h"
#include "sanitizer.h"

namespace {

constexpr int kForks = 100;
constexpr long kChildTicks = 20;  // the child's own, before it judges

// What a child found, as its exit status.
enum ChildVerdict : int {
  kAllWell = 0,
  kParentsTimerDelivered = 1,
  kParentsTimerStoppable = 2,
  kNoTimerOfItsOwn = 3,
  kRaisedClass = 4,
};

pid_t parent = 0;
int parents_nice = 0;  // the test's own thread's
std::atomic<UINT> parents_timer{0};
std::atomic<long> parents_ticks_in_child{0};
std::atomic<long> own_ticks{0};
std::array<std::atomic<pid_t>, kForks> children{};
std::atomic<int> forks{0};

void CALLBACK judge_on_own_tick(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
  if (own_ticks.fetch_add(1) + 1 < kChildTicks) return;
  if (parents_ticks_in_child.load() != 0) std::_Exit(kParentsTimerDelivered);
  if (timeKillEvent(parents_timer.load()) != MMSYSERR_INVALPARAM)
    std::_Exit(kParentsTimerStoppable);
  std::_Exit(kAllWell);
}

// In the child, on the thread that was delivering the parent's timer: it
// is a normal thread, as what it may exec would be; starts a timer of its
// own, then returns to the delivery loop it came from.
void start_own_timer() {
  if (sched_getscheduler(0) != SCHED_OTHER ||
      getpriority(PRIO_PROCESS, 0) < std::min(0, parents_nice))
    std::_Exit(kRaisedClass);
  if (timeSetEvent(1, 1, judge_on_own_tick, 0, TIME_PERIODIC) == 0)
    std::_Exit(kNoTimerOfItsOwn);
}

void CALLBACK fork_on_each_tick(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
  if (getpid() != parent) {
    parents_ticks_in_child.fetch_add(1);
    return;
  }
  const int n = forks.load();
  if (n == kForks) return;
  const pid_t pid = fork();
  if (pid == 0) return start_own_timer();
  children[static_cast<std::size_t>(n)] = pid;
  forks.store(n + 1);
}

// Waits for a child to end, at most until deadline; kills it if it has not.
// Returns its exit status, or -1 for a child killed or hung.
int reap(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TimerFork, ChildOfACallbackDeliversNoneOfTheParentsTimers) {
  if (thread_sanitizer_runs())
    GTEST_SKIP() << "ThreadSanitizer starts no thread after a fork of many";
  parent = getpid();
  parents_nice = getpriority(PRIO_PROCESS, 0);
  const UINT id = timeSetEvent(1, 1, fork_on_each_tick, 0, TIME_PERIODIC);
  ASSERT_NE(id, 0u);
  parents_timer = id;
  const bool all_forked =
      eventually([] { return forks.load() == kForks; }, milliseconds(20000));
  EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
  ASSERT_TRUE(all_forked) << forks.load() << " forks of " << kForks;
  const auto deadline = Clock::now() + milliseconds(20000);
  std::array<int, 6> verdicts{};  // by ChildVerdict, then hung or killed
  for (const auto& child : children) {
    const int status = reap(child.load(), deadline);
    ++verdicts[status >= 0 && status < 5 ? static_cast<std::size_t>(status)
                                         : 5];
  }
  EXPECT_EQ(verdicts[kAllWell], kForks)
      << "parent's timer delivered: " << verdicts[kParentsTimerDelivered]
      << ", parent's timer stoppable: " << verdicts[kParentsTimerStoppable]
      << ", no timer of its own: " << verdicts[kNoTimerOfItsOwn]
      << ", raised class: " << verdicts[kRaisedClass]
      << ", hung or killed: " << verdicts[5];
}

}  // namespace
