#include "sleep.h"

#include <sched.h>
#include <time.h>

#include <cerrno>
#include <chrono>

#include "windows_api.h"

namespace linux_layer {

void sleep_until(Clock::time_point deadline) {
  // An absolute deadline makes a signal's interruption cost nothing: the
  // retry sleeps only what is left.
  const timespec until = monotonic_timespec(deadline);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) ==
         EINTR) {
  }
}

}  // namespace linux_layer

void Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    sched_yield();
    return;
  }
  // INFINITE: a deadline some 68 years on, which never comes.
  const auto length = dwMilliseconds == INFINITE
                          ? std::chrono::milliseconds(0x7FFFFFFFLL * 1000)
                          : std::chrono::milliseconds(dwMilliseconds);
  linux_layer::sleep_until(linux_layer::Clock::now() + length);
}
