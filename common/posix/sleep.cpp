#include <sched.h>
#include <time.h>

#include <cerrno>
#include <chrono>

#include "sleep_until.h"
#include "windows_api.h"

namespace posix_layer {

void sleep_until(Clock::time_point deadline) {
  // steady_clock is CLOCK_MONOTONIC, so its points are absolute deadlines,
  // and a signal's interruption costs nothing: the retry sleeps only what
  // is left.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      deadline.time_since_epoch())
                      .count();
  const timespec until{static_cast<time_t>(ns / 1'000'000'000),
                       static_cast<long>(ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) ==
         EINTR) {
  }
}

}  // namespace posix_layer

void Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    sched_yield();
    return;
  }
  // INFINITE: a deadline some 68 years on, which never comes.
  const auto length = dwMilliseconds == INFINITE
                          ? std::chrono::milliseconds(0x7FFFFFFFLL * 1000)
                          : std::chrono::milliseconds(dwMilliseconds);
  posix_layer::sleep_until(posix_layer::Clock::now() + length);
}
