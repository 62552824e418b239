// event_tick_counter: the timer service sets tick_event at each 1 ms expiry;
// a counting thread of above-normal priority counts its wakes. Expiries that
// arrive while it is busy merge into one wake.
#include <cstdio>

#include "measurement.h"

namespace {

HANDLE tick_event = nullptr;
HANDLE counting_thread = nullptr;
// Written before the SetEvent that wakes the counting thread, which orders
// it before the thread's read.
std::atomic<std::int32_t> stop_requested{0};

DWORD WINAPI counting_thread_main(LPVOID /*unused*/) {
  for (;;) {
    WaitForSingleObject(tick_event, INFINITE);
    if (stop_requested.load(std::memory_order_relaxed) != 0) return 0;
    // The only writer: a relaxed load and store suffice.
    tick_count.store(tick_count.load(std::memory_order_relaxed) + 1,
                     std::memory_order_relaxed);
  }
}

}  // namespace

int main() {
  tick_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (tick_event == nullptr) {
    std::printf("can't create event\n");
    return 0;
  }
  DWORD thread_id = 0;
  counting_thread =
      CreateThread(nullptr, 0, counting_thread_main, nullptr, 0, &thread_id);
  if (counting_thread == nullptr) {
    // Process exit reclaims the event.
    std::printf("can't create thread\n");
    return 0;
  }
  SetThreadPriority(counting_thread, THREAD_PRIORITY_ABOVE_NORMAL);

  run_measurement(event_delivery(tick_event));

  stop_requested.store(1, std::memory_order_relaxed);
  SetEvent(tick_event);
  WaitForSingleObject(counting_thread, INFINITE);
  CloseHandle(counting_thread);
  CloseHandle(tick_event);
  return 0;
}
