// Ids of the multimedia timers, callback and event timers alike.
#pragma once

#include <atomic>
#include <climits>

#include "windows_api.h"

namespace linux_layer {

// A fresh timer id, never handed out before; 0 once every id has been used.
// Does not block.
inline UINT allocate_timer_id() {
  static std::atomic<UINT> last{0};
  UINT id = last.load(std::memory_order_relaxed);
  do {
    if (id == UINT_MAX) return 0;
  } while (!last.compare_exchange_weak(id, id + 1, std::memory_order_relaxed));
  return id + 1;
}

}  // namespace linux_layer
