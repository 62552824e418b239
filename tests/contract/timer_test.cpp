// timeSetEvent and timeKillEvent on the real clock: hard invariants exactly,
// rates loosely.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "contract_support.h"

namespace {

// The most expiries that can be due by `end`, allowing for a platform that
// fires up to early_tolerance ahead of the monotonic clock.
std::size_t most_due(Clock::time_point start, Clock::time_point end,
                     unsigned period_ms) {
  return expiries_due(start, end + platform_traits.early_tolerance, period_ms);
}

struct TimerRun {
  Clock::time_point
      start;  // taken before timeSetEvent: no expiry is due earlier
  Clock::time_point killed;  // taken after timeKillEvent returned
  std::size_t delivered_at_kill;
};

// Runs a 1 ms periodic timer into the recorder for `length`, then kills it.
TimerRun run_periodic(DeliveryRecorder& r, milliseconds length) {
  TimerRun run{};
  run.start = Clock::now();
  const UINT id = timeSetEvent(1, 1, record_delivery, r.user(), TIME_PERIODIC);
  EXPECT_NE(id, 0u);
  r.timer_id = id;
  Sleep(static_cast<DWORD>(length.count()));
  EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
  run.killed = Clock::now();
  run.delivered_at_kill = r.delivered();
  return run;
}

// Index of the first delivery that came before its earliest due time, or -1.
long first_early_delivery(const DeliveryRecorder& r, const TimerRun& run) {
  const std::size_t n = std::min(run.delivered_at_kill, r.times.size());
  for (std::size_t k = 1; k <= n; ++k) {
    if (r.times[k - 1] + platform_traits.early_tolerance <
        run.start + milliseconds(k)) {
      return static_cast<long>(k);
    }
  }
  return -1;
}

TEST(PeriodicTimer,
     DeliversOnScheduleNeverEarlyNeverMoreThanDueNeverAfterKill) {
  DeliveryRecorder r;
  const TimerRun run = run_periodic(r, milliseconds(500));
  const std::size_t due = most_due(run.start, run.killed, 1);

  EXPECT_LE(run.delivered_at_kill, due);
  EXPECT_EQ(first_early_delivery(r, run), -1) << platform_traits.name;
  EXPECT_FALSE(r.overlapped.load());
  EXPECT_GE(run.delivered_at_kill, due / 2) << "loose rate bound";
  Sleep(50);
  EXPECT_EQ(r.delivered(), run.delivered_at_kill) << "delivery after kill";
}

void CALLBACK ignore_tick(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

// Another thread starts and stops long timers as fast as it can, so starts
// and stops reach the service at every moment, just as it goes to sleep
// too: the 1 ms timer beside them is never early, never over-delivered.
TEST(PeriodicTimer, StartsAndStopsBesideItMakeNoDeliveryEarly) {
  DeliveryRecorder r;
  std::atomic<bool> done{false};
  std::thread storm([&] {
    while (!done.load()) {
      const UINT id = timeSetEvent(60000, 1, ignore_tick, 0, TIME_PERIODIC);
      if (id != 0) timeKillEvent(id);
    }
  });
  const TimerRun run = run_periodic(r, milliseconds(500));
  done = true;
  storm.join();
  const std::size_t due = most_due(run.start, run.killed, 1);

  EXPECT_LE(run.delivered_at_kill, due);
  EXPECT_EQ(first_early_delivery(r, run), -1) << platform_traits.name;
  EXPECT_GE(run.delivered_at_kill, due / 4) << "loose rate bound";
}

TEST(PeriodicTimer, LateTimerCatchesUpBackToBack) {
  DeliveryRecorder r;
  r.stall_at = 5;
  r.stall_for = milliseconds(40);
  const TimerRun run = run_periodic(r, milliseconds(200));
  const std::size_t due = most_due(run.start, run.killed, 1);

  EXPECT_LE(run.delivered_at_kill, due);
  EXPECT_EQ(first_early_delivery(r, run), -1);
  ASSERT_GT(run.delivered_at_kill, 40u);
  // The ~40 expiries that fell due during the stall come at once after it,
  // not one per millisecond: 30 of them within well under 30 ms.
  EXPECT_LT(r.times[35] - r.times[5], milliseconds(15))
      << "no catch-up after a late delivery";
  EXPECT_GE(run.delivered_at_kill, due * 8 / 10) << "expiries were skipped";
}

// A timer whose callback takes longer than its period, so it is always due,
// beside a timer started while it overruns.
struct Overrun {
  Clock::duration takes{0};
  std::atomic<std::size_t> calls{0};
  const DeliveryRecorder* beside = nullptr;
  std::atomic<bool> overlapped{false};
};

void CALLBACK overrun(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  auto& o = *reinterpret_cast<Overrun*>(user);
  const auto until = Clock::now() + o.takes;
  if (o.beside->active.load() != 0) o.overlapped = true;
  while (Clock::now() < until) {
  }
  if (o.beside->active.load() != 0) o.overlapped = true;
  o.calls.fetch_add(1);
}

std::size_t delivered_by(const DeliveryRecorder& r, Clock::time_point t) {
  const std::size_t n = std::min(r.delivered(), r.times.size());
  return static_cast<std::size_t>(
      std::upper_bound(r.times.begin(), r.times.begin() + static_cast<long>(n),
                       t) -
      r.times.begin());
}

TEST(PeriodicTimer, StartedBesideAnOverrunningTimerTakesItsTurns) {
  DeliveryRecorder b;
  Overrun a;
  a.takes = std::chrono::microseconds(1500);
  a.beside = &b;
  const UINT a_id = timeSetEvent(1, 1, overrun, reinterpret_cast<DWORD_PTR>(&a),
                                 TIME_PERIODIC);
  ASSERT_NE(a_id, 0u);
  ASSERT_TRUE(eventually([&] { return a.calls.load() >= 20; }));
  const auto b_start = Clock::now();
  const UINT b_id =
      timeSetEvent(1, 1, record_delivery, b.user(), TIME_PERIODIC);
  EXPECT_NE(b_id, 0u);
  b.timer_id = b_id;
  Sleep(300);
  const auto a_killed = Clock::now();  // B catches up as soon as A is killed
  EXPECT_EQ(timeKillEvent(a_id), TIMERR_NOERROR);
  Sleep(100);
  EXPECT_EQ(timeKillEvent(b_id), TIMERR_NOERROR);
  const auto b_killed = Clock::now();
  const std::size_t total = b.delivered();

  EXPECT_LE(total, most_due(b_start, b_killed, 1));
  const TimerRun run{b_start, b_killed, total};
  EXPECT_EQ(first_early_delivery(b, run), -1);
  EXPECT_FALSE(a.overlapped.load()) << "two callbacks ran at once";
  ASSERT_GT(total, 0u);
  const auto first = b.times[0] - b_start;
  const std::size_t by_kill = delivered_by(b, a_killed);
  const std::size_t due_by_kill = expiries_due(b_start, a_killed, 1);
  const std::size_t burst =
      delivered_by(b, a_killed + milliseconds(50)) - by_kill;
  std::printf(
      "%s: B's first delivery %.2f ms after its start; %zu of %zu "
      "due delivered by A's kill; %zu in the 50 ms after it\n",
      platform_traits.name,
      std::chrono::duration<double, std::milli>(first).count(), by_kill,
      due_by_kill, burst);
  // Loose: B is started while A overruns, and takes turns with it.
  EXPECT_LT(first, milliseconds(50)) << "B was not started";
  EXPECT_GE(by_kill, due_by_kill / 4) << "B did not take its turns";
}

TEST(PeriodicTimer, EachTimerHasItsOwnIdAndSchedule) {
  DeliveryRecorder fast, slow;
  const auto start = Clock::now();
  const UINT a =
      timeSetEvent(1, 0, record_delivery, fast.user(), TIME_PERIODIC);
  const UINT b =
      timeSetEvent(10, 0, record_delivery, slow.user(), TIME_PERIODIC);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  Sleep(200);
  EXPECT_EQ(timeKillEvent(a), TIMERR_NOERROR);
  EXPECT_EQ(timeKillEvent(b), TIMERR_NOERROR);
  const auto end = Clock::now();
  EXPECT_LE(fast.delivered(), most_due(start, end, 1));
  EXPECT_LE(slow.delivered(), most_due(start, end, 10));
  EXPECT_GE(slow.delivered(), 5u) << "loose rate bound";
  EXPECT_GT(fast.delivered(), slow.delivered());
}

TEST(TimerKill, WaitsForTheDeliveryInProgress) {
  DeliveryRecorder r;
  r.stall_at = 3;
  r.stall_for = milliseconds(100);
  const UINT id = timeSetEvent(1, 1, record_delivery, r.user(), TIME_PERIODIC);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(eventually([&] { return r.delivered() == 3; }));
  ASSERT_EQ(r.active.load(), 1) << "delivery 3 should still be stalled";
  EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
  if (platform_traits.kill_waits_for_delivery_in_progress) {
    EXPECT_EQ(r.active.load(), 0) << "kill returned during a delivery";
  }
  // Whether or not the kill waited, no delivery starts after it.
  ASSERT_TRUE(eventually([&] { return r.active.load() == 0; }));
  Sleep(30);
  EXPECT_EQ(r.delivered(), 3u);
}

TEST(TimerKill, FromTheTimersOwnCallbackStopsLaterDeliveries) {
  DeliveryRecorder r;
  r.kill_at = 3;
  const UINT id = timeSetEvent(1, 1, record_delivery, r.user(), TIME_PERIODIC);
  ASSERT_NE(id, 0u);
  r.timer_id = id;
  ASSERT_TRUE(
      eventually([&] { return r.kill_result.load() != kNotKilledYet; }));
  EXPECT_EQ(r.kill_result.load(), TIMERR_NOERROR);
  Sleep(30);
  EXPECT_EQ(r.delivered(), 3u);
  // The kill returned inside the callback, which still runs a little: the
  // recorder must outlive it.
  ASSERT_TRUE(eventually([&] { return r.active.load() == 0; }));
  const MMRESULT second = timeKillEvent(id);
  EXPECT_NE(std::find(platform_traits.kill_unknown.begin(),
                      platform_traits.kill_unknown.end(), second),
            platform_traits.kill_unknown.end())
      << "second kill returned " << second;
}

TEST(TimerStart, RefusesADelayOutsideTheDeviceRange) {
  TIMECAPS caps{};
  ASSERT_EQ(timeGetDevCaps(&caps, sizeof caps), TIMERR_NOERROR);
  DeliveryRecorder r;
  for (UINT delay : {0u, caps.wPeriodMax + 1}) {
    EXPECT_EQ(timeSetEvent(delay, 1, record_delivery, r.user(), TIME_PERIODIC),
              0u)
        << "delay " << delay;
  }
  Sleep(20);
  EXPECT_EQ(r.delivered(), 0u);
}

TEST(EventTimer, SetsTheEventAndNeverAfterKill) {
  const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  const auto start = Clock::now();
  const UINT id = timeSetEvent(1, 1, reinterpret_cast<LPTIMECALLBACK>(event), 0,
                               TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
  ASSERT_NE(id, 0u);
  std::size_t wakes = 0;
  while (Clock::now() - start < milliseconds(200)) {
    if (WaitForSingleObject(event, 1000) == WAIT_OBJECT_0) ++wakes;
  }
  EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
  const auto killed = Clock::now();
  EXPECT_LE(wakes, most_due(start, killed, 1));
  EXPECT_GE(wakes, 50u) << "loose rate bound";
  // A set from before the kill may still be pending; none may follow it.
  WaitForSingleObject(event, 0);
  EXPECT_EQ(WaitForSingleObject(event, 50), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(event));
}

// An event that a 10 ms timer sets, for the event timer cases below.
struct TimedEvent {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  Clock::time_point start = Clock::now();  // no expiry is due earlier
  UINT id = timeSetEvent(10, 1, reinterpret_cast<LPTIMECALLBACK>(event), 0,
                         TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
  ~TimedEvent() {
    if (id != 0) timeKillEvent(id);
    let_killed_deliveries_end();
    if (event != nullptr) CloseHandle(event);
  }
  TimedEvent() = default;
  TimedEvent(const TimedEvent&) = delete;
  TimedEvent& operator=(const TimedEvent&) = delete;
};

// Nobody waits for several periods: the first expiry sets the event, the
// rest merge into it, and exactly one wait finds it set.
TEST(EventTimer, ExpiriesWhileNobodyWaitsMergeIntoOneSet) {
  TimedEvent t;
  ASSERT_NE(t.id, 0u);
  Sleep(55);
  const auto before = Clock::now();
  const DWORD first = WaitForSingleObject(t.event, 0);
  const DWORD second = WaitForSingleObject(t.event, 0);
  const auto after = Clock::now();
  EXPECT_EQ(first, WAIT_OBJECT_0) << "the expiries left the event clear";
  // A second set is possible only if an expiry fell due between the waits.
  if (expiries_due(t.start, after + platform_traits.early_tolerance, 10) ==
      expiries_due(t.start, before, 10)) {
    EXPECT_EQ(second, WAIT_TIMEOUT) << "merged expiries were kept";
  }
}

// Timed waits that run out as the expiries come due: every wait that ends
// by time ends no earlier than asked, none takes more wakes than expiries
// due, and no expiry is lost while the waiter keeps coming back.
TEST(EventTimer, TimedWaitsRunningOutAsExpiriesComeDueLoseNone) {
  TimedEvent t;
  ASSERT_NE(t.id, 0u);
  std::size_t wakes = 0;
  long early = -1;
  for (int i = 0; i < 40; ++i) {
    const auto before = Clock::now();
    if (WaitForSingleObject(t.event, 10) == WAIT_OBJECT_0) {
      ++wakes;
    } else if (Clock::now() + platform_traits.early_tolerance <
               before + milliseconds(10)) {
      early = i;
    }
  }
  const auto end = Clock::now();
  EXPECT_EQ(early, -1) << "a timed wait ended early";
  EXPECT_LE(wakes, most_due(t.start, end, 10));
  // Loose: the waiter is back within a period unless the machine stalls.
  EXPECT_GE(wakes, most_due(t.start, end, 10) * 8 / 10) << "expiries lost";
}

// The event's handle is closed while a thread waits on it and its timer
// runs: the wait in progress ends unharmed (by an expiry or its time
// limit), and a wait begun after the close fails.
TEST(EventTimer, CloseWhileWaitingEndsTheWaitUnharmed) {
  TimedEvent t;
  ASSERT_NE(t.id, 0u);
  const HANDLE event = t.event;
  std::atomic<bool> closed{false};
  std::atomic<int> wakes{0}, other{0};
  std::thread waiter([&] {
    for (;;) {
      const bool after_close = closed.load();
      const DWORD result = WaitForSingleObject(event, 100);
      if (result == WAIT_OBJECT_0 && !after_close) {
        ++wakes;
      } else if (result == WAIT_FAILED) {
        return;
      } else if (result != WAIT_TIMEOUT || after_close) {
        ++other;  // not WAIT_FAILED after the close, or no known result
      }
    }
  });
  ASSERT_TRUE(eventually([&] { return wakes.load() >= 2; }));
  EXPECT_TRUE(CloseHandle(std::exchange(t.event, nullptr)));
  closed = true;
  waiter.join();
  EXPECT_EQ(other.load(), 0) << "a wait on the closed handle did not fail";
  EXPECT_EQ(timeKillEvent(std::exchange(t.id, 0u)), TIMERR_NOERROR);
  EXPECT_FALSE(SetEvent(event)) << "the closed handle still works";
}

// A timer sets its event through the handle it was given, so once that is
// closed it sets nothing: a wait in progress runs to its time limit, and the
// timer is still there to kill. Tried again when the close came late, after
// the first expiry could have been due.
TEST(EventTimer, ClosedHandleIsSetNoMore) {
  constexpr unsigned kPeriodMs = 20;
  constexpr DWORD kWaitMs = 1000;
  bool judged = false;
  for (int attempt = 0; attempt < 3 && !judged; ++attempt) {
    const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    DWORD result = WAIT_FAILED;
    Clock::duration waited{};
    std::thread waiter([&] {
      const auto begun = Clock::now();
      result = WaitForSingleObject(event, kWaitMs);
      waited = Clock::now() - begun;
    });
    Sleep(50);  // nothing tells when a thread is inside its wait: give it time
    const auto start = Clock::now();
    const UINT id =
        timeSetEvent(kPeriodMs, 1, reinterpret_cast<LPTIMECALLBACK>(event), 0,
                     TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
    EXPECT_TRUE(CloseHandle(event));
    const auto closed = Clock::now();
    waiter.join();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR) << "the timer went too";
    let_killed_deliveries_end();
    if (most_due(start, closed, kPeriodMs) > 0) continue;
    judged = true;
    EXPECT_EQ(result, WAIT_TIMEOUT) << "the closed handle's timer set it";
    EXPECT_GE(waited + platform_traits.early_tolerance, milliseconds(kWaitMs));
  }
  EXPECT_TRUE(judged) << "every close came after the first expiry was due";
}

// Waiters with short and zero time limits, a thread's sets and resets, two
// timers of different periods on one auto-reset event and a third started
// and killed over and over, then all killed: by any moment, no more waits
// have ended by a wake than expiries could be due plus sets begun, and none
// of the expiries after a kill counts.
TEST(EventTimer, MixedWaitersSetsAndKillsNeverWakeMoreThanDue) {
  const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  const unsigned periods[] = {2, 3};
  const auto start = Clock::now();
  UINT ids[2] = {};
  for (int i = 0; i < 2; ++i) {
    ids[i] =
        timeSetEvent(periods[i], 1, reinterpret_cast<LPTIMECALLBACK>(event), 0,
                     TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
    ASSERT_NE(ids[i], 0u);
  }
  std::mutex lock;
  std::vector<Clock::time_point> wakes, sets;
  // When each run of the third timer began and when its kill returned.
  std::vector<std::pair<Clock::time_point, Clock::time_point>> runs;
  std::atomic<bool> stop_waits{false}, stop_sets{false};
  std::vector<std::thread> threads;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    threads.emplace_back([&, seed] {
      std::minstd_rand pick(seed);
      const DWORD limits[] = {0, 1, 2, 3, 7};
      while (!stop_waits.load()) {
        if (WaitForSingleObject(event, limits[pick() % 5]) == WAIT_OBJECT_0) {
          const auto at = Clock::now();
          const std::lock_guard hold(lock);
          wakes.push_back(at);
        }
      }
    });
  }
  std::thread setter([&] {
    std::minstd_rand pick(99);
    while (!stop_sets.load()) {
      if (pick() % 3 == 0) {
        ResetEvent(event);
      } else {
        {
          const std::lock_guard hold(lock);
          sets.push_back(Clock::now());
        }
        SetEvent(event);
      }
      Sleep(pick() % 4);
      if (pick() % 4 == 0) {
        const auto began = Clock::now();
        const UINT id =
            timeSetEvent(1, 1, reinterpret_cast<LPTIMECALLBACK>(event), 0,
                         TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
        Sleep(static_cast<DWORD>(pick() % 5));
        if (id != 0) {
          EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
        }
        const std::lock_guard hold(lock);
        runs.emplace_back(began, id != 0 ? Clock::now() : began);
      }
    }
  });
  Sleep(300);
  stop_sets = true;
  setter.join();
  for (const UINT id : ids) EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
  const auto killed = Clock::now();
  Sleep(30);
  stop_waits = true;
  for (auto& t : threads) t.join();
  EXPECT_TRUE(CloseHandle(event));

  std::sort(wakes.begin(), wakes.end());
  long over = -1;
  for (std::size_t i = 0; i < wakes.size() && over < 0; ++i) {
    const auto at = std::min(wakes[i], killed);
    std::size_t most = 0;
    for (const unsigned p : periods) most += most_due(start, at, p);
    for (const auto& [began, ended] : runs) {
      if (began < wakes[i]) {
        most += most_due(began, std::min(wakes[i], ended), 1);
      }
    }
    most += static_cast<std::size_t>(
        std::upper_bound(sets.begin(), sets.end(), wakes[i]) - sets.begin());
    if (i + 1 > most) over = static_cast<long>(i);
  }
  EXPECT_EQ(over, -1) << "more wakes than expiries due and sets, at wake "
                      << over << " of " << wakes.size();
  EXPECT_GE(wakes.size(), 100u) << "loose rate bound";
}

}  // namespace
