// A 32-bit word to block on, the kernel's futex(2): what the layer's waits
// sleep on, an event's waiter on its own word and PiCondition on its own.
#pragma once

#include <atomic>
#include <cstdint>

#include "clock.h"

namespace linux_layer {

using FutexWord = std::atomic<std::uint32_t>;
static_assert(sizeof(FutexWord) == 4 && FutexWord::is_always_lock_free);

// Blocks while word holds expected, until woken or the deadline passes (none:
// no limit). May return early or spuriously: callers check the word. False
// only when the deadline has passed.
bool futex_wait(FutexWord& word, std::uint32_t expected,
                const Deadline& deadline);

// Wakes up to waiters threads blocked on the word at address. The word may
// already be gone (its waiter saw it change and returned): the kernel only
// hashes the address, and a later wait that reused it wakes spuriously and
// checks its own word.
void futex_wake(const void* address, int waiters);

}  // namespace linux_layer
