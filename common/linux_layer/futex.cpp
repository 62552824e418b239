#include "futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace linux_layer {

bool futex_wait(FutexWord& word, std::uint32_t expected,
                const Deadline& deadline) {
  // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC deadline, so a
  // wait never ends early, however often it is interrupted.
  const timespec until = deadline ? monotonic_timespec(*deadline) : timespec{};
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

}  // namespace linux_layer
