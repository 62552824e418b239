// What only our Linux layer promises: handle values that come back only
// after 1024 lives of their slot, timer ids never reused, timer slack and
// scheduling, forks, sleeps through signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "contract_support.h"
#include "rights.h"
#include "sanitizer.h"
#include "wake_counter.h"

namespace {

std::atomic<int> service_policy{-1};
std::atomic<int> service_priority{-1};
std::atomic<long> ticks{0};
std::atomic<long> service_slack{-1};

void CALLBACK note_service_thread(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
  service_slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  sched_param param{};
  int policy = 0;
  pthread_getschedparam(pthread_self(), &policy, &param);
  service_policy = policy;
  service_priority = param.sched_priority;
  ++ticks;
}

DWORD WINAPI return_at_once(LPVOID) { return 0; }

void wait_ticks(long more) {
  const long target = ticks.load() + more;
  ASSERT_TRUE(eventually([&] { return ticks.load() >= target; }));
}

// One handle open at a time: no slot lives more than 1024 times in 1024
// cycles, so no value comes back within them.
TEST(LinuxLayer, NoHandleBackWithin1024LivesNoTimerIdEver) {
  constexpr int kCycles = 1024;
  std::set<HANDLE> handles;
  std::set<UINT> ids;
  UINT last = 0;
  for (int i = 0; i < kCycles; ++i) {
    const HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    handles.insert(e);
    CloseHandle(e);
    const UINT id = timeSetEvent(1, 1, note_service_thread, 0, TIME_PERIODIC);
    ASSERT_GT(id, last);
    last = id;
    ids.insert(id);
    ASSERT_EQ(timeKillEvent(id), TIMERR_NOERROR);
  }
  EXPECT_EQ(handles.size(), std::size_t{kCycles});
  EXPECT_EQ(ids.size(), std::size_t{kCycles});
}

TEST(LinuxLayer, ServiceSleepsWithLeastSlackWhileResolutionIsHeld) {
  const long default_slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  ASSERT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
  const UINT id = timeSetEvent(1, 1, note_service_thread, 0, TIME_PERIODIC);
  ASSERT_NE(id, 0u);
  wait_ticks(20);
  // The kernel gives real-time threads no slack at all.
  const bool realtime = service_policy.load() != SCHED_OTHER;
  EXPECT_EQ(service_slack.load(), realtime ? 0 : 1);
  ASSERT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
  wait_ticks(20);
  EXPECT_EQ(service_slack.load(), realtime ? 0 : default_slack);
  timeKillEvent(id);
}

// The timer slack of thread tid, from /proc; -1 when it cannot be read.
long timer_slack_of(DWORD tid) {
  const std::string path = "/proc/" + std::to_string(tid) + "/timerslack_ns";
  std::ifstream file(path);
  long slack = -1;
  file >> slack;
  return file ? slack : -1;
}

// A normal-class thread blocked on a timer's event sleeps to its next expiry
// with the least slack while a resolution request is held, and with its
// default again once none is.
TEST(LinuxLayer, TimerBoundWaitSleepsWithLeastSlackWhileResolutionIsHeld) {
  const WakeCounter c;
  ASSERT_TRUE(c.ok());
  const long default_slack = timer_slack_of(c.thread_id());
  if (default_slack < 0) GTEST_SKIP() << "no timerslack_ns in /proc here";
  const UINT id =
      timeSetEvent(1, 1, reinterpret_cast<LPTIMECALLBACK>(c.event()), 0,
                   TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
  long wakes = c.wakes() + 20;
  ASSERT_TRUE(eventually([&] { return c.wakes() >= wakes; }));
  EXPECT_EQ(timer_slack_of(c.thread_id()), 1);
  ASSERT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
  wakes = c.wakes() + 20;
  ASSERT_TRUE(eventually([&] { return c.wakes() >= wakes; }));
  EXPECT_EQ(timer_slack_of(c.thread_id()), default_slack);
  timeKillEvent(id);
}

// The aggregate of every wake-up latency request on the system, in us, or
// -1 where the device cannot be read.
long cpu_wake_latency_us() {
  const int fd = open("/dev/cpu_dma_latency", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::int32_t value = -1;
  const bool read_all = read(fd, &value, sizeof value) == sizeof value;
  close(fd);
  return read_all ? value : -1;
}

// How many of process pid's descriptors ("self" for this one's) are open on
// the device.
int latency_requests_of(const std::string& pid) {
  int open_here = 0;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + pid + "/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(fd.path(), error);
    if (!error && target == "/dev/cpu_dma_latency") ++open_here;
  }
  return open_here;
}

int own_latency_requests() { return latency_requests_of("self"); }

// While a period is held the system keeps its CPUs out of deep idle, and
// this process gives that up with the last end. Other processes (tests
// running beside this one) may hold their own request at 0: a round in
// which they did proves nothing of the value restored, and another runs.
TEST(LinuxLayer, HeldPeriodHoldsTheLeastWakeLatency) {
  const int writable = open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC);
  if (writable < 0)
    GTEST_SKIP() << "/dev/cpu_dma_latency cannot be opened for writing here";
  close(writable);
  for (int round = 0; round < 20; ++round) {
    const long before = cpu_wake_latency_us();
    ASSERT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
    ASSERT_EQ(timeBeginPeriod(2), TIMERR_NOERROR);
    EXPECT_EQ(cpu_wake_latency_us(), 0);
    EXPECT_EQ(own_latency_requests(), 1);
    ASSERT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(cpu_wake_latency_us(), 0) << "one request is still held";
    ASSERT_EQ(timeEndPeriod(2), TIMERR_NOERROR);
    const long after = cpu_wake_latency_us();
    ASSERT_EQ(own_latency_requests(), 0) << "the request outlived the period";
    if (before != 0 && after == before) return;
    Sleep(250);
  }
  GTEST_SKIP() << "other processes held the request at 0 throughout";
}

// A forked child, on commands from its parent: 'b' begins a period of 1 ms,
// 'e' ends it, each answered 'y' on success, 'n' on failure. It answers 'r'
// first, once running, and ends when the commands do.
[[noreturn]] void obey_period_commands(int commands, int answers) {
  char answer = 'r';
  char command = 0;
  while (write(answers, &answer, 1) == 1 && read(commands, &command, 1) == 1) {
    const MMRESULT result =
        command == 'b' ? timeBeginPeriod(1) : timeEndPeriod(1);
    answer = result == TIMERR_NOERROR ? 'y' : 'n';
  }
  std::_Exit(0);
}

// A new process holds no resolution request, and a forked child holds none
// of its parent's: the parent's last end releases the system's request
// while the child lives, and the child holds one only by its own begin.
TEST(LinuxLayer, ForkedChildHoldsNoLatencyRequestOfItsParents) {
  const int writable = open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC);
  if (writable < 0)
    GTEST_SKIP() << "/dev/cpu_dma_latency cannot be opened for writing here";
  close(writable);
  int commands[2], answers[2];
  ASSERT_EQ(pipe2(commands, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(answers, O_CLOEXEC), 0);
  ASSERT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
  ASSERT_EQ(own_latency_requests(), 1);
  const pid_t pid = fork();
  if (pid == 0) {
    close(commands[1]);
    close(answers[0]);
    obey_period_commands(commands[0], answers[1]);
  }
  ASSERT_GT(pid, 0);
  close(commands[0]);
  close(answers[1]);
  const auto ask = [&](char command) {
    char answer = 0;
    if (command != 0 && write(commands[1], &command, 1) != 1) return 'w';
    return read(answers[0], &answer, 1) == 1 ? answer : 'x';
  };
  const std::string child = std::to_string(pid);
  ASSERT_EQ(ask(0), 'r');
  EXPECT_EQ(latency_requests_of(child), 0) << "the child holds the parent's";
  EXPECT_EQ(ask('e'), 'n') << "the child could end its parent's begin";
  EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
  EXPECT_EQ(own_latency_requests(), 0);
  EXPECT_EQ(latency_requests_of(child), 0);
  EXPECT_EQ(ask('b'), 'y');
  EXPECT_EQ(latency_requests_of(child), 1) << "the child has none of its own";
  EXPECT_EQ(own_latency_requests(), 0);
  EXPECT_EQ(ask('e'), 'y');
  EXPECT_EQ(latency_requests_of(child), 0);
  close(commands[1]);
  int status = -1;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(answers[0]);
}

// The kernel id of an ended thread handed to a new thread at once (through
// ns_last_pid, as checkpoint/restore does): the old handle must not reach
// the new thread.
TEST(LinuxLayer, EndedThreadsHandleNeverReachesItsIdsNextOwner) {
  DWORD old_tid = 0;
  const HANDLE thread =
      CreateThread(nullptr, 0, return_at_once, nullptr, 0, &old_tid);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  Sleep(20);  // the kernel thread itself is gone only after its procedure
  std::FILE* last_pid = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
  if (last_pid == nullptr) {
    CloseHandle(thread);
    GTEST_SKIP() << "ns_last_pid is not writable here";
  }
  std::fprintf(last_pid, "%lu", static_cast<unsigned long>(old_tid) - 1);
  const bool written = std::fclose(last_pid) == 0;
  std::atomic<pid_t> new_tid{0};
  std::atomic<bool> done{false};
  std::atomic<int> nice_seen{100};
  std::thread next_owner([&] {
    new_tid = gettid();
    while (!done) std::this_thread::sleep_for(milliseconds(1));
    nice_seen = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  });
  while (new_tid.load() == 0) std::this_thread::sleep_for(milliseconds(1));
  const bool reused = written && new_tid.load() == static_cast<pid_t>(old_tid);
  const BOOL result = SetThreadPriority(thread, THREAD_PRIORITY_LOWEST);
  done = true;
  next_owner.join();
  CloseHandle(thread);
  if (!reused)
    GTEST_SKIP() << "another process took id " << old_tid << " first";
  EXPECT_EQ(result, FALSE);
  EXPECT_EQ(nice_seen.load(),
            getpriority(PRIO_PROCESS, static_cast<id_t>(getpid())))
      << "the new owner of id " << old_tid << " was changed";
}

// A forked child starts with no timers and without the parent's other
// threads: its own timers tick, killing them returns, and handles of
// threads that stayed behind neither hang a wait nor refuse a close.
[[noreturn]] void use_timers_in_a_child(UINT parents_timer,
                                        HANDLE parents_thread) {
  std::string problems;
  if (timeKillEvent(parents_timer) != MMSYSERR_INVALPARAM)
    problems += "the parent's timer came along; ";
  const auto start = Clock::now();
  if (WaitForSingleObject(parents_thread, 1000) != WAIT_OBJECT_0 ||
      Clock::now() - start > milliseconds(500))
    problems += "a wait on a thread that stayed behind did not end; ";
  if (!CloseHandle(parents_thread)) problems += "its handle would not close; ";
  const long before = ticks.load();
  const UINT id = timeSetEvent(1, 1, note_service_thread, 0, TIME_PERIODIC);
  if (id == 0) problems += "no timer; ";
  if (!eventually([&] { return ticks.load() >= before + 20; },
                  milliseconds(2000)))
    problems += "the child's timer never ticked; ";
  if (timeKillEvent(id) != TIMERR_NOERROR) problems += "kill failed; ";
  {
    const WakeCounter c;
    const UINT event_timer =
        timeSetEvent(1, 1, reinterpret_cast<LPTIMECALLBACK>(c.event()), 0,
                     TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
    if (!eventually([&] { return c.wakes() >= 20; }, milliseconds(2000)))
      problems += "the child's event timer never woke its waiter; ";
    timeKillEvent(event_timer);
  }
  std::fprintf(stderr, "%s",
               problems.empty() ? "all as expected" : problems.c_str());
  std::_Exit(problems.empty() ? 0 : 1);
}

TEST(LinuxLayer, ForkedChildStartsWithNoTimersAndWorks) {
  if (thread_sanitizer_runs())
    GTEST_SKIP() << "ThreadSanitizer starts no thread after a fork of many";
  const HANDLE go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const HANDLE thread =
      CreateThread(nullptr, 0, wait_for_event, go, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  const UINT id = timeSetEvent(1, 1, note_service_thread, 0, TIME_PERIODIC);
  ASSERT_NE(id, 0u);
  wait_ticks(5);
  GTEST_FLAG_SET(death_test_style, "fast");  // a real fork, threads running
  EXPECT_EXIT(use_timers_in_a_child(id, thread), testing::ExitedWithCode(0),
              "all as expected");
  timeKillEvent(id);
  SetEvent(go);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  CloseHandle(go);
}

void on_signal(int) {}

TEST(LinuxLayer, SleepLastsThroughSignals) {
  struct sigaction action {};
  action.sa_handler = on_signal;  // no SA_RESTART: every signal interrupts
  struct sigaction previous {};
  sigaction(SIGUSR1, &action, &previous);
  const pthread_t sleeper = pthread_self();
  std::atomic<bool> sleeping{true};
  std::thread interrupter([&] {
    while (sleeping) {
      pthread_kill(sleeper, SIGUSR1);
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  const auto start = Clock::now();
  Sleep(60);
  const auto slept = Clock::now() - start;
  sleeping = false;
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_GE(slept, milliseconds(60));
}

void CALLBACK ignore_tick(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

// Timers started and stopped again and again beside a long one are freed
// as they go, not held until that one's next expiry: the heap stays about
// the same however many pass (each holds a few hundred bytes). Sanitizers'
// heaps are not the one counted: there nothing is seen to grow.
TEST(LinuxLayer, StoppedTimersAreFreedBeforeTheNextExpiry) {
  constexpr UINT kLong = 60000;
  constexpr int kPasses = 100000;
  constexpr std::size_t kLevel = std::size_t{4} << 20;  // bytes
  const UINT keep = timeSetEvent(kLong, 1, ignore_tick, 0, TIME_PERIODIC);
  ASSERT_NE(keep, 0u);
  const std::size_t before = mallinfo2().uordblks;
  for (int i = 0; i < kPasses; ++i) {
    const UINT id = timeSetEvent(kLong, 1, ignore_tick, 0, TIME_PERIODIC);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(timeKillEvent(id), TIMERR_NOERROR);
  }
  const std::size_t after = mallinfo2().uordblks;
  EXPECT_EQ(timeKillEvent(keep), TIMERR_NOERROR);
  EXPECT_LT(after, before + kLevel)
      << "heap grew by " << (after - before) << " bytes";
}

// A callback that starts a long timer and stops the one it started before,
// many times over, while no other thread calls the service: what its stops
// let go of is freed as it goes, not held until another thread's call.
struct Churn {
  UINT previous = 0;
  std::atomic<int> calls{0};
};

void CALLBACK churn_timers(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  auto& churn = *reinterpret_cast<Churn*>(user);
  for (int i = 0; i < 100; ++i) {
    const UINT id = timeSetEvent(60000, 1, ignore_tick, 0, TIME_PERIODIC);
    if (churn.previous != 0) timeKillEvent(churn.previous);
    churn.previous = id;
  }
  ++churn.calls;
}

TEST(LinuxLayer, TimersChurnedByACallbackAreFreedAsTheyGo) {
  constexpr int kCalls = 1000;                          // 100000 timers
  constexpr std::size_t kLevel = std::size_t{4} << 20;  // bytes
  Churn churn;
  const std::size_t before = mallinfo2().uordblks;
  const UINT id = timeSetEvent(
      1, 1, churn_timers, reinterpret_cast<DWORD_PTR>(&churn), TIME_PERIODIC);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(eventually([&] { return churn.calls.load() >= kCalls; },
                         std::chrono::seconds(30)));
  const std::size_t during = mallinfo2().uordblks;
  EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
  EXPECT_EQ(timeKillEvent(churn.previous), TIMERR_NOERROR);
  EXPECT_LT(during, before + kLevel)
      << "heap grew by " << (during - before) << " bytes";
}

// A crowd on one event that two timers and a thread's sets all reach, some
// of it waiting with deadlines, so that its places are counted and then not
// as deadline waiters come and go (debug builds check every arming against
// the exact prediction): never more releases than sets and expiries, and no
// timed-out wait shorter than its limit.
TEST(LinuxLayer, CrowdWithDeadlinesAndTwoTimersKeepsTheRules) {
  constexpr int kWaiters = 40;
  constexpr UINT kPeriodsMs[] = {3, 7};
  const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> releases{0};
  std::atomic<int> early{0};
  std::atomic<int> ended{0};
  std::vector<std::thread> crowd;
  crowd.reserve(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    crowd.emplace_back([&, i] {
      for (DWORD k = 0; !stop.load(); ++k) {
        // One waiter in four, every other wait: limits of 2 to 31 ms.
        const DWORD limit = i % 4 != 1 || k % 2 == 0
                                ? INFINITE
                                : 2 + (k * 7 + static_cast<DWORD>(i)) % 30;
        const auto before = Clock::now();
        const DWORD result = WaitForSingleObject(event, limit);
        if (result == WAIT_TIMEOUT &&
            Clock::now() - before < milliseconds(limit))
          early.fetch_add(1);
        if (result == WAIT_OBJECT_0 && !stop.load()) releases.fetch_add(1);
      }
      ended.fetch_add(1);
    });
  }
  const auto start = Clock::now();
  std::vector<UINT> ids;
  for (const UINT period : kPeriodsMs) {
    ids.push_back(timeSetEvent(period, 1,
                               reinterpret_cast<LPTIMECALLBACK>(event), 0,
                               TIME_PERIODIC | TIME_CALLBACK_EVENT_SET));
    ASSERT_NE(ids.back(), 0u);
  }
  std::uint64_t sets = 0;
  while (Clock::now() < start + milliseconds(1000)) {
    SetEvent(event);
    ++sets;
    Sleep(1);
  }
  for (const UINT id : ids) timeKillEvent(id);
  const auto killed = Clock::now();
  Sleep(100);
  stop.store(true);
  // Each set lets one waiter see the stop; the timed ones see it anyway.
  ASSERT_TRUE(eventually([&] {
    SetEvent(event);
    return ended.load() == kWaiters;
  }));
  for (auto& t : crowd) t.join();
  CloseHandle(event);
  std::uint64_t due = 0;
  for (const UINT period : kPeriodsMs)
    due += expiries_due(start, killed, period);
  EXPECT_LE(releases.load(), sets + due);
  EXPECT_GT(releases.load(), sets / 2) << "of " << sets << " sets";
  EXPECT_EQ(early.load(), 0) << "timed-out waits shorter than their limit";
}

// A timer started on an event that waiters block on, once an earlier
// timer and a thread's sets left a rate to arm them by, and when nothing on
// the event changed with the clock: the waiters are armed from a reading of
// the clock (debug builds check it), and the new timer releases them.
TEST(LinuxLayer, TimerStartedOnAQuietEventArmsItsWaitersFromTheClock) {
  const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> releases{0};
  std::atomic<int> ended{0};
  std::vector<std::thread> waiters;
  waiters.reserve(2);
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      while (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0 &&
             !stop.load())
        releases.fetch_add(1);
      ended.fetch_add(1);
    });
  }
  Sleep(20);  // nothing tells when a thread is inside its wait
  UINT id = timeSetEvent(50, 1, reinterpret_cast<LPTIMECALLBACK>(event), 0,
                         TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
  ASSERT_NE(id, 0u);
  for (int i = 0; i < 3; ++i) {  // a rate of sets, seen with a timer
    SetEvent(event);
    Sleep(2);
  }
  timeKillEvent(id);
  // The waiters' times, armed for the killed timer, pass: they look, and
  // nothing on the event is left to change with the clock.
  Sleep(120);
  const int before = releases.load();
  id = timeSetEvent(5, 1, reinterpret_cast<LPTIMECALLBACK>(event), 0,
                    TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(eventually([&] { return releases.load() >= before + 2; }));
  timeKillEvent(id);
  stop.store(true);
  ASSERT_TRUE(eventually([&] {
    SetEvent(event);
    return ended.load() == 2;
  }));
  for (auto& t : waiters) t.join();
  CloseHandle(event);
}

long vm_size_kb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long kb = 0;
  while (status >> key) {
    if (key == "VmSize:" && status >> kb) return kb;
  }
  return 0;
}

// A thread's stack goes with its end, as on Windows, though its handle
// stays open: threads that ended with their handles still open take
// address space for none of their stacks.
TEST(LinuxLayer, EndedThreadsStackGoesThoughItsHandleStaysOpen) {
  constexpr int kThreads = 64;
  constexpr SIZE_T kStack = SIZE_T{4} << 20;
  std::vector<HANDLE> open;
  const long before = vm_size_kb();
  for (int i = 0; i < kThreads; ++i) {
    DWORD tid = 0;
    const HANDLE thread =
        CreateThread(nullptr, kStack, return_at_once, nullptr, 0, &tid);
    ASSERT_NE(thread, nullptr);
    open.push_back(thread);
    WaitForSingleObject(thread, INFINITE);
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(task); }));
  }
  const long grown_kb = vm_size_kb() - before;
  for (const HANDLE thread : open) CloseHandle(thread);
  EXPECT_LT(grown_kb, static_cast<long>(kThreads * kStack / 1024 / 2))
      << "address space kept for ended threads' stacks";
}

}  // namespace
