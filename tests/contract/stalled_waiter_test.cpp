// Waiters on an event that a timer sets, one of them kept off the CPU: a
// waiter's release follows the clock, never another waiter's thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "contract_support.h"
#include "thread_probe.h"

namespace {

using std::chrono::duration;
using std::chrono::microseconds;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return duration<double, std::milli>(to - from).count();
}

// An auto-reset event that a periodic timer sets.
struct TimedEvent {
  explicit TimedEvent(UINT period_ms)
      : period(period_ms),
        event(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
        start(Clock::now()),
        id(timeSetEvent(period_ms, 1, reinterpret_cast<LPTIMECALLBACK>(event),
                        0, TIME_PERIODIC | TIME_CALLBACK_EVENT_SET)) {}
  ~TimedEvent() {
    if (id != 0) timeKillEvent(id);
    CloseHandle(event);
  }
  TimedEvent(const TimedEvent&) = delete;
  TimedEvent& operator=(const TimedEvent&) = delete;

  // Due time of expiry k (from 1) at the latest: the timer started after
  // `start`, so no expiry is due before this less the platform's tolerance.
  Clock::time_point due(std::size_t k) const {
    return start + milliseconds(period) * static_cast<long>(k) -
           platform_traits.early_tolerance;
  }

  UINT period;
  HANDLE event;
  Clock::time_point start;  // taken before timeSetEvent
  UINT id;
};

// A thread that waits once on an event, and can be held off the CPU.
class HeadWaiter {
 public:
  HeadWaiter(HANDLE event, DWORD limit_ms)
      : thread_([this, event, limit_ms] {
          ref_.store(this_thread_for_holding());
          entered_ = Clock::now();
          entered_flag_.store(true);
          result_.store(WaitForSingleObject(event, limit_ms));
          // Stays, so that a hold always finds the thread alive.
          while (!may_end_.load()) Sleep(1);
        }) {
    while (!entered_flag_.load()) std::this_thread::yield();
  }
  ~HeadWaiter() {
    if (held_) resume_thread(ref_.load());
    may_end_.store(true);
    thread_.join();
  }
  HeadWaiter(const HeadWaiter&) = delete;
  HeadWaiter& operator=(const HeadWaiter&) = delete;

  bool hold() { return held_ = hold_thread(ref_.load()); }
  void resume() {
    resume_thread(ref_.load());
    held_ = false;
  }
  // What its wait returned; WAIT_FAILED until it returns.
  DWORD result() const { return result_.load(); }
  Clock::time_point entered() const { return entered_; }

 private:
  std::atomic<std::uintptr_t> ref_{0};
  std::atomic<bool> entered_flag_{false};
  std::atomic<bool> may_end_{false};
  Clock::time_point entered_;  // just before its wait; read after the flag
  std::atomic<DWORD> result_{WAIT_FAILED};
  bool held_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

// What one try of the case below saw, in ms from timeSetEvent.
struct PastDeadlineTry {
  bool held = false;
  bool held_in_time = false;  // before the head's deadline
  DWORD head = WAIT_FAILED;
  DWORD second = WAIT_FAILED;
  double second_ms = 0;
  double let_go_ms = 0;
  double earliest_due_ms = 0;
};

PastDeadlineTry head_past_its_deadline() {
  constexpr DWORD kHeadLimitMs = 5;
  PastDeadlineTry r;
  TimedEvent t(50);
  if (t.id == 0) return r;
  HeadWaiter head(t.event, kHeadLimitMs);
  Sleep(1);  // nothing tells when a thread is inside its wait: give it time
  Clock::time_point second_returned;
  std::thread second([&] {
    r.second = WaitForSingleObject(t.event, 1000);
    second_returned = Clock::now();
  });
  Sleep(1);
  r.held = head.hold();
  const auto held_at = Clock::now();
  // Past the first expiry, and let go well before the second, counted from
  // the timer's start: there the head's thread finds the event clear
  // whoever decided its fate.
  const auto let_go = t.start + milliseconds(80);
  while (r.held && Clock::now() < let_go) Sleep(1);
  const auto let_go_at = Clock::now();
  if (r.held) head.resume();
  second.join();
  eventually([&] { return head.result() != WAIT_FAILED; });
  r.held_in_time = held_at < head.entered() + milliseconds(kHeadLimitMs);
  r.head = head.result();
  r.second_ms = ms_between(t.start, second_returned);
  r.let_go_ms = ms_between(t.start, let_go_at);
  r.earliest_due_ms = ms_between(t.start, t.due(1));
  return r;
}

// The head's deadline comes before the first expiry, and its thread runs
// only after that expiry: the head has timed out, and the expiry releases
// the waiter behind it, on time.
TEST(StalledWaiter, AHeadPastItsDeadlineLeavesTheExpiryToTheNext) {
  PastDeadlineTry r;
  for (int tries = 0; tries < 3 && !r.held_in_time; ++tries) {
    r = head_past_its_deadline();
    ASSERT_TRUE(r.held);
  }
  if (!r.held_in_time)
    GTEST_SKIP() << "the head was held only after its deadline";
  EXPECT_EQ(r.head, WAIT_TIMEOUT)
      << "a head gone by its deadline took a later expiry; let go at "
      << r.let_go_ms << " ms";
  ASSERT_EQ(r.second, WAIT_OBJECT_0);
  EXPECT_GE(r.second_ms, r.earliest_due_ms) << "released before the expiry";
  EXPECT_LT(r.second_ms, r.let_go_ms)
      << "the second was released only after the head's thread ran again, at "
      << r.let_go_ms << " ms";
  std::cout << "second released " << r.second_ms << " ms after timeSetEvent\n";
}

// The head's thread cannot run for 30 expiries; the waiter behind it keeps
// being released, each time at or after an expiry of its own.
TEST(StalledWaiter, AHeadThatCannotRunHoldsUpNobodyBehindIt) {
  constexpr std::size_t kHeld = 30;
  TimedEvent t(10);
  ASSERT_NE(t.id, 0u);
  HeadWaiter head(t.event, 10000);
  Sleep(1);
  std::vector<Clock::time_point> wakes;
  wakes.reserve(1000);
  std::atomic<bool> stop{false};
  std::thread second([&] {
    while (!stop.load()) {
      if (WaitForSingleObject(t.event, 1000) == WAIT_OBJECT_0) {
        wakes.push_back(Clock::now());
      }
    }
  });
  Sleep(1);
  ASSERT_TRUE(head.hold());
  const auto held_at = Clock::now();
  Sleep(static_cast<DWORD>(kHeld * t.period));
  const auto let_go_at = Clock::now();
  head.resume();
  const bool head_returned =
      eventually([&] { return head.result() != WAIT_FAILED; });
  stop.store(true);
  second.join();

  ASSERT_TRUE(head_returned);
  EXPECT_EQ(head.result(), WAIT_OBJECT_0);
  // The second's k-th wake takes at least the k-th expiry; where the held
  // head kept its place, the first expiry was the head's.
  const std::size_t heads = platform_traits.held_waiter_keeps_its_place ? 1 : 0;
  for (std::size_t k = 1; k <= wakes.size(); ++k) {
    ASSERT_GE(wakes[k - 1], t.due(k + heads))
        << "wake " << k << " at " << ms_between(t.start, wakes[k - 1])
        << " ms, before its expiry";
  }
  const auto during = std::count_if(wakes.begin(), wakes.end(), [&](auto w) {
    return w > held_at && w < let_go_at;
  });
  EXPECT_GE(during, static_cast<long>(kHeld / 3))
      << "wakes of the second while the head was held, of " << kHeld
      << " expiries";
  double longest_gap = 0;
  Clock::time_point previous = held_at;
  for (auto w : wakes) {
    if (w <= held_at || w >= let_go_at) continue;
    longest_gap = std::max(longest_gap, ms_between(previous, w));
    previous = w;
  }
  longest_gap = std::max(longest_gap, ms_between(previous, let_go_at));
  std::cout << "second woken " << during << " times in "
            << ms_between(held_at, let_go_at)
            << " ms of the head held; longest gap " << longest_gap << " ms\n";
}

}  // namespace

// What moves a blocked waiter's release earlier tells it: a timer started
// on its event after it blocked, or a thread's SetEvent that takes the
// waiter ahead of it out of the queue.
TEST(StalledWaiter, AWaiterIsToldWhenItsReleaseMovesEarlier) {
  const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  std::atomic<DWORD> result{WAIT_FAILED};
  std::thread early_waiter([&] { result = WaitForSingleObject(event, 2000); });
  Sleep(20);  // blocked with no timer on its event
  const auto start = Clock::now();
  const UINT id = timeSetEvent(20, 1, reinterpret_cast<LPTIMECALLBACK>(event),
                               0, TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
  ASSERT_NE(id, 0u);
  early_waiter.join();
  const double timer_case_ms = ms_between(start, Clock::now());
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  EXPECT_LT(timer_case_ms, 1000) << "the waiter slept past the timer's start";
  timeKillEvent(id);
  CloseHandle(event);

  TimedEvent t(200);
  ASSERT_NE(t.id, 0u);
  HeadWaiter head(t.event, 2000);
  Sleep(1);
  Clock::time_point second_returned;
  std::thread second([&] {
    WaitForSingleObject(t.event, 2000);
    second_returned = Clock::now();
  });
  Sleep(20);
  SetEvent(t.event);  // to the head; the first expiry is now the second's
  second.join();
  EXPECT_GE(second_returned, t.due(1));
  EXPECT_LT(second_returned, t.due(2))
      << "the second waited for the expiry it would have had behind the head";
  std::cout << "released " << timer_case_ms << " ms after its timer started; "
            << "the second " << ms_between(t.start, second_returned)
            << " ms after its timer started\n";
}

namespace {

// A crowd on one event that a 10 ms timer sets, each waiter waiting again
// at once; notes when each of its threads was released, and which has
// waited longest.
class CrowdOnATimer {
 public:
  static constexpr std::size_t kWaiters = 40;
  static constexpr UINT kPeriodMs = 10;

  CrowdOnATimer() : event_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {
    for (std::size_t i = 0; i < kWaiters; ++i) {
      threads_.emplace_back([this, i] {
        Slot& s = slots_[i];
        s.ref.store(this_thread_for_holding());
        for (;;) {
          s.entered.store(Clock::now().time_since_epoch().count());
          WaitForSingleObject(event_, INFINITE);
          if (stop_.load()) break;
          const auto at = Clock::now();
          std::lock_guard lock(mutex_);
          releases_.emplace_back(at, i);
        }
        ended_.fetch_add(1);
      });
    }
    eventually([this] {
      return std::all_of(slots_.begin(), slots_.end(),
                         [](const Slot& s) { return s.ref.load() != 0; });
    });
    Sleep(50);  // nothing tells when a thread is inside its wait
    id_ = timeSetEvent(kPeriodMs, 1, reinterpret_cast<LPTIMECALLBACK>(event_),
                       0, TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
  }
  ~CrowdOnATimer() {
    if (id_ != 0) timeKillEvent(id_);
    stop_.store(true);
    // Each set lets one waiter see the stop.
    const bool all_ended = eventually([this] {
      SetEvent(event_);
      return ended_.load() == kWaiters;
    });
    for (auto& t : threads_) all_ended ? t.join() : t.detach();
    CloseHandle(event_);
  }
  CrowdOnATimer(const CrowdOnATimer&) = delete;
  CrowdOnATimer& operator=(const CrowdOnATimer&) = delete;

  bool started() const { return id_ != 0; }
  HANDLE event() const { return event_; }
  // The waiter that entered its wait longest ago: the queue's head.
  std::size_t longest_waiting() const {
    std::size_t head = 0;
    for (std::size_t i = 1; i < kWaiters; ++i) {
      if (slots_[i].entered.load() < slots_[head].entered.load()) head = i;
    }
    return head;
  }
  std::uintptr_t ref(std::size_t i) const { return slots_[i].ref.load(); }
  // When each thread but `held` was released, between from and to.
  std::vector<Clock::time_point> others_released(std::size_t held,
                                                 Clock::time_point from,
                                                 Clock::time_point to) {
    std::lock_guard lock(mutex_);
    std::vector<Clock::time_point> r;
    for (const auto& [at, who] : releases_) {
      if (who != held && at > from && at < to) r.push_back(at);
    }
    return r;
  }

 private:
  struct Slot {
    std::atomic<std::uintptr_t> ref{0};
    std::atomic<Clock::rep> entered{0};
  };

  HANDLE event_;
  std::array<Slot, kWaiters> slots_{};
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> ended_{0};
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, std::size_t>> releases_;
  UINT id_ = 0;
  std::vector<std::thread> threads_;  // last: started once the rest is made
};

// Holds the crowd's waiter `who` for `hold`, while a thread sets the event
// every millisecond (when `sets`); returns the longest gap between the
// other waiters' releases meanwhile, in ms, and their count.
struct HeldInCrowd {
  bool held = false;
  double longest_gap_ms = 0;
  std::size_t others = 0;
  std::size_t sets = 0;
  double held_ms = 0;
};

HeldInCrowd hold_in_crowd(CrowdOnATimer& crowd, std::size_t who, bool sets,
                          milliseconds hold) {
  HeldInCrowd r;
  r.held = hold_thread(crowd.ref(who));
  if (!r.held) return r;
  const auto held_at = Clock::now();
  while (Clock::now() < held_at + hold) {
    if (sets) {
      SetEvent(crowd.event());
      ++r.sets;
    }
    Sleep(1);
  }
  const auto let_go_at = Clock::now();
  resume_thread(crowd.ref(who));
  const auto released = crowd.others_released(who, held_at, let_go_at);
  Clock::time_point previous = held_at;
  for (const auto at : released) {
    r.longest_gap_ms = std::max(r.longest_gap_ms, ms_between(previous, at));
    previous = at;
  }
  r.longest_gap_ms =
      std::max(r.longest_gap_ms, ms_between(previous, let_go_at));
  r.others = released.size();
  r.held_ms = ms_between(held_at, let_go_at);
  return r;
}

}  // namespace

// A crowd of waiters behind a held head, and a crowd with a held waiter
// in its middle while a thread's sets come and after they stop: the others
// go on being released by the sets and, at each expiry, by the clock.
TEST(StalledWaiter, AWaiterHeldInACrowdHoldsUpNobodyElse) {
  constexpr auto kHold = milliseconds(150);
  constexpr double kPeriods =
      static_cast<double>(kHold.count()) / CrowdOnATimer::kPeriodMs;
  CrowdOnATimer crowd;
  ASSERT_TRUE(crowd.started());
  Sleep(30);
  struct Case {
    const char* name;
    bool sets;
    bool head;
  };
  for (const Case c : {Case{"the head, no sets", false, true},
                       Case{"in the middle, while sets come", true, false},
                       Case{"in the middle, once sets stop", false, false}}) {
    SCOPED_TRACE(c.name);
    // The sets before the last case leave a rate to arm by, which its
    // silence proves wrong.
    const std::size_t who =
        c.head ? crowd.longest_waiting()
               : (crowd.longest_waiting() + CrowdOnATimer::kWaiters / 2) %
                     CrowdOnATimer::kWaiters;
    const HeldInCrowd r = hold_in_crowd(crowd, who, c.sets, kHold);
    ASSERT_TRUE(r.held);
    // Every expiry, and every set, releases one of the others but the one
    // the held waiter may take; a crowd that waits on it gets none.
    EXPECT_GE(static_cast<double>(r.others),
              (kPeriods + static_cast<double>(r.sets)) / 2)
        << "releases of the others in " << r.held_ms << " ms held, with "
        << r.sets << " sets";
    EXPECT_LT(r.longest_gap_ms, 5.0 * CrowdOnATimer::kPeriodMs)
        << "the others waited on the held one";
    std::cout << c.name << ": " << r.others << " others released in "
              << r.held_ms << " ms held (" << r.sets << " sets); longest gap "
              << r.longest_gap_ms << " ms\n";
  }
}
