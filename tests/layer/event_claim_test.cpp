// A wait that sleeps to the expiry that would release it, and the expiry
// taken away before it comes: the wait is not released by it, whatever
// woke its thread in between.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <ostream>
#include <thread>

#include "linux_layer/event.h"

namespace {

using linux_layer::Clock;
using linux_layer::Event;
using std::chrono::milliseconds;

void on_signal(int) {}

struct Removal {
  const char* name;
  bool close;      // the handle closed, else the timer killed
  bool interrupt;  // then a signal interrupts the waiter's sleep
};
void PrintTo(const Removal& removal, std::ostream* out) {
  *out << removal.name;
}

class ExpiryTakenAway : public testing::TestWithParam<Removal> {};

TEST_P(ExpiryTakenAway, ReleasesNoWaitAsleepForIt) {
  constexpr milliseconds kPeriod(100);
  struct sigaction action {};
  action.sa_handler = on_signal;  // no SA_RESTART: the sleep is interrupted
  struct sigaction previous {};
  sigaction(SIGUSR1, &action, &previous);
  bool judged = false;
  for (int attempt = 0; attempt < 3 && !judged; ++attempt) {
    Event event(false, false);
    const auto start = Clock::now();
    // Attached first, so the waiter arms itself for the first expiry.
    event.attach_timer(1, kPeriod, start);
    bool released = true;
    std::thread waiter(
        [&] { released = event.wait(Clock::now() + 3 * kPeriod); });
    std::this_thread::sleep_for(kPeriod / 4);  // inside its wait by now
    if (GetParam().close) {
      event.handle_closed();
    } else {
      event.detach_timer(1);
    }
    if (GetParam().interrupt) pthread_kill(waiter.native_handle(), SIGUSR1);
    const auto removed = Clock::now();
    waiter.join();
    if (GetParam().close) event.detach_timer(1);
    if (removed >= start + kPeriod) continue;  // too late to judge
    judged = true;
    EXPECT_FALSE(released) << "released by an expiry taken away before it";
  }
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(judged) << "every removal came after the first expiry was due";
}

INSTANTIATE_TEST_SUITE_P(
    Removals, ExpiryTakenAway,
    testing::Values(Removal{"killed", false, false},
                    Removal{"closed", true, false},
                    Removal{"killed_then_interrupted", false, true},
                    Removal{"closed_then_interrupted", true, true}),
    [](const testing::TestParamInfo<Removal>& param) {
      return param.param.name;
    });

}  // namespace
