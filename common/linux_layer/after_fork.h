// What a forked child keeps of the layer. Only the forking thread comes
// along, and, as with POSIX timers, no timer: the child starts with none.
#pragma once

#include <atomic>

namespace linux_layer {

class PiMutex;

// Counted by the child's handler only; read through fork_generation().
inline std::atomic<unsigned> forks_counted{0};

// How many forks lie between the process that first ran the layer and this
// one: 0 there, one more in each child. Objects note it when made and treat
// what they hold from an older generation as gone. Does not block; a load.
inline unsigned fork_generation() {
  return forks_counted.load(std::memory_order_relaxed);
}

// Holds lock across every fork: taken before it (so no other thread is
// inside what it guards), released after it in the parent, made afresh in
// the child. For a global lock that lives as long as the process; global
// locks held so must never nest. Does not block; aborts past a fixed count.
void hold_across_fork(PiMutex& lock);

// Makes lock afresh in every child, before any other handler, without
// holding it across the fork: for a global lock that guards nothing a child
// keeps, and may be taken inside one held across it. Does not block; aborts
// past a fixed count.
void renew_in_child(PiMutex& lock);

// Runs reset in every child, in the forking thread, before fork returns
// there: the place to empty a child's tables. It runs after the generation
// has been counted and the locks above renewed, and must not allocate. Call
// once for each reset; does not block; aborts past a fixed count.
void on_fork_child(void (*reset)());

}  // namespace linux_layer
