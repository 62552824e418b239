/*
 * A thread blocks on an auto-reset event and counts each wake, until the destructor raises a flag
 * and sets that same event, so the stopping wake goes uncounted.
 */
#include "wake_counter.h"

WakeCounter::WakeCounter() {
  event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (event_ != nullptr)
    thread_ = CreateThread(nullptr, 0, count, this, 0, &thread_id_);
}

WakeCounter::~WakeCounter() {
  if (thread_ != nullptr) {
    // The event orders the flag: the thread reads it after this wake.
    stop_.store(true, std::memory_order_release);
    SetEvent(event_);
    // Joined before any handle closes, since the thread uses event_ and this object until it
    // returns.
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
  }
  if (event_ != nullptr) CloseHandle(event_);
}

DWORD WINAPI WakeCounter::count(LPVOID self) {
  auto& c = *static_cast<WakeCounter*>(self);
  while (WaitForSingleObject(c.event_, INFINITE) == WAIT_OBJECT_0 &&
         !c.stop_.load(std::memory_order_acquire)) {
    c.wakes_.fetch_add(1, std::memory_order_relaxed);
  }
  return 0;
}
