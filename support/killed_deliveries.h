// The one rule for what a killed timer's deliveries may still use.
#pragma once

#include <atomic>

#include "platform.h"

// Where timeKillEvent may return while its timer's last delivery runs
// (Windows and Wine do: kill_waits is false), blocks until such a delivery
// must have ended: 20 ms, so that one handed out just before the kill has
// begun, then until active (when given) reads 0, polling each 1 ms. Where
// the kill waits for the delivery, returns at once.
inline void let_killed_deliveries_end(bool kill_waits,
                                      const std::atomic<int>* active) {
  if (kill_waits) return;
  Sleep(20);
  while (active != nullptr && active->load(std::memory_order_acquire) != 0)
    Sleep(1);
}
