// A thread that counts the wakes of an auto-reset event of its own: what a
// timer's event target wakes in the tests.
#pragma once

#include <atomic>

#include "platform.h"

class WakeCounter {
 public:
  // Creates the event and the counting thread; ok() says whether both exist.
  WakeCounter();
  // Stops the thread, joins it and closes both handles. Blocks until the
  // thread has seen its last wake.
  ~WakeCounter();
  WakeCounter(const WakeCounter&) = delete;
  WakeCounter& operator=(const WakeCounter&) = delete;

  bool ok() const { return event_ != nullptr && thread_ != nullptr; }
  HANDLE event() const { return event_; }
  HANDLE thread() const { return thread_; }
  DWORD thread_id() const { return thread_id_; }
  // The wakes counted so far. Does not block.
  long wakes() const { return wakes_.load(std::memory_order_relaxed); }

 private:
  static DWORD WINAPI count(LPVOID self);

  HANDLE event_ = nullptr;
  HANDLE thread_ = nullptr;
  DWORD thread_id_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long> wakes_{0};
};
