// A wait that claims its expiry without the event's lock, while another call
// holds the lock having read the clock before that expiry: a set, a reset, a
// timer killed, a handle closed, a second wait. The call's clock read is
// held here for a while, so the expiry comes, and the waiter that sleeps to
// it claims it, inside the call. Whatever the order, every signal is
// counted once and nothing is left queued to swallow a later set.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <thread>

#include "linux_layer/event.h"

namespace {

// The next clock read on this thread returns, then spins this long first.
thread_local long hold_next_read_ns = 0;
using ClockGettime = int(clockid_t, timespec*);

ClockGettime* real_clock_gettime() {
  static auto* const next =
      reinterpret_cast<ClockGettime*>(dlsym(RTLD_NEXT, "clock_gettime"));
  return next;
}

long long ns_of(const timespec& t) {
  return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* ts) noexcept {
  const int result = real_clock_gettime()(id, ts);
  if (hold_next_read_ns > 0) {
    const long long until = ns_of(*ts) + hold_next_read_ns;
    hold_next_read_ns = 0;
    timespec now{};
    do {
      real_clock_gettime()(CLOCK_MONOTONIC, &now);
    } while (ns_of(now) < until);
  }
  return result;
}

namespace {

using linux_layer::Clock;
using linux_layer::Event;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr milliseconds kPeriod(50);
constexpr milliseconds kHold(5);

enum class Racer { kSet, kReset, kKill, kClose, kSecondWait };

struct Case {
  const char* name;
  Racer racer;
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// One race; nullopt when the machine was too slow to judge it (the next
// expiry came before the signals left were counted).
struct Outcome {
  bool released_by_expiry;  // back before the set that follows the call
  int left;                 // signals the event held afterwards
};

std::optional<Outcome> race(Racer racer, microseconds before_due) {
  Event event(false, false);
  const auto start = Clock::now();
  // Attached first, so the waiter arms itself for the first expiry.
  event.attach_timer(1, kPeriod, start);
  const auto due = start + kPeriod;
  bool released = false;
  Clock::time_point back{};
  std::thread solo([&] {
    released = event.wait(std::nullopt);
    back = Clock::now();
  });
  std::this_thread::sleep_until(due - before_due);
  hold_next_read_ns = std::chrono::nanoseconds(kHold).count();
  bool second_timed_out = true;
  switch (racer) {
    case Racer::kSet:
      event.set();
      break;
    case Racer::kReset:
      event.reset();
      break;
    case Racer::kKill:
      event.detach_timer(1);
      break;
    case Racer::kClose:
      event.handle_closed();
      break;
    case Racer::kSecondWait:
      second_timed_out = !event.wait(due + kPeriod / 2);
      break;
  }
  hold_next_read_ns = 0;
  Clock::time_point set_at = Clock::time_point::max();
  if (racer != Racer::kSet) {
    set_at = Clock::now();
    event.set();
  }
  solo.join();
  EXPECT_TRUE(released);
  EXPECT_TRUE(second_timed_out) << "a second wait took the solo's expiry";
  int left = event.wait(Clock::now()) ? 1 : 0;
  left += event.wait(Clock::now()) ? 1 : 0;
  const bool in_time = Clock::now() < due + kPeriod;
  event.detach_timer(1);
  if (!in_time) return std::nullopt;
  return Outcome{back < set_at, left};
}

class ClaimRace : public testing::TestWithParam<Case> {};

TEST_P(ClaimRace, CountsEverySignalOnce) {
  const Racer racer = GetParam().racer;
  int judged = 0;
  for (int i = 0; i < 12; ++i) {
    // The call reads the clock 0.3-3.6 ms before the expiry, and holds on.
    const auto got = race(racer, microseconds(300 + 300 * i));
    if (!got) continue;
    ++judged;
    if (racer == Racer::kKill || racer == Racer::kClose) {
      // Released by the expiry, which the kill or close came after: the set
      // is left. Else the set released it, and the timer is gone.
      EXPECT_EQ(got->left, got->released_by_expiry ? 1 : 0) << i;
    } else {
      // The expiry and a set, one taken by the solo waiter (a reset comes
      // before either, a second wait times out before the set).
      EXPECT_EQ(got->left, 1) << i;
    }
  }
  EXPECT_GT(judged, 0) << "every race ran past the next expiry";
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ClaimRace,
    testing::Values(Case{"set", Racer::kSet}, Case{"reset", Racer::kReset},
                    Case{"kill", Racer::kKill}, Case{"close", Racer::kClose},
                    Case{"second_wait", Racer::kSecondWait}),
    [](const testing::TestParamInfo<Case>& param) { return param.param.name; });

}  // namespace
