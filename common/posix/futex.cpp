#include "futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace posix_layer {

bool futex_wait(FutexWord& word, std::uint32_t expected,
                const Deadline& deadline) {
  timespec until{};
  if (deadline) {
    // steady_clock is CLOCK_MONOTONIC, which FUTEX_WAIT_BITSET measures
    // absolute deadlines on, so a wait never ends early, however often it
    // is interrupted.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        deadline->time_since_epoch())
                        .count();
    until = {static_cast<time_t>(ns / 1'000'000'000),
             static_cast<long>(ns % 1'000'000'000)};
  }
  const long result =
      syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word),
              FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected,
              deadline ? &until : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
  return result == 0 || errno != ETIMEDOUT;
}

void futex_wake(const void* address, int waiters) {
  syscall(SYS_futex, address, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, waiters, nullptr,
          nullptr, 0);
}

}  // namespace posix_layer
