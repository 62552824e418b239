/*
 * Counts the ticks of a 1 ms periodic multimedia timer and prints the running count once a second.
 * run_measurement checks the device's minimum period, raises the timer resolution, starts the
 * timer with the target and flags that the TickDelivery calls for, reports, then undoes these
 * steps in reverse order. Target and flags both follow delivery.kind and have to agree, since the
 * flag decides how the service reads the pointer.
 */
#include "measurement.h"

#include <cstdio>

std::atomic<std::int32_t> tick_count{0};

namespace {

constexpr UINT required_period_min = 1;
constexpr UINT resolution_ms = 1;
constexpr UINT timer_delay_ms = 1;
constexpr UINT timer_resolution_ms = 1;
constexpr DWORD_PTR timer_user_value = 0;
constexpr DWORD report_pause_ms = 1000;
constexpr int report_count = 5;

LPTIMECALLBACK timer_target(const TickDelivery& delivery) {
  if (delivery.kind == TickDelivery::Kind::event) {
    // With TIME_CALLBACK_EVENT_SET the service takes the event handle in
    // the callback's place.
    return reinterpret_cast<LPTIMECALLBACK>(delivery.event);
  }
  return delivery.callback;
}

UINT timer_flags(const TickDelivery& delivery) {
  if (delivery.kind == TickDelivery::Kind::event) {
    return TIME_PERIODIC | TIME_CALLBACK_EVENT_SET;
  }
  return TIME_PERIODIC;
}

// Blocks for about five seconds. The count is not cleared between reports, so one tick per
// millisecond prints roughly 1000, 2000 and so on up to 5000.
void report_ticks() {
  for (int report = 0; report < report_count; ++report) {
    Sleep(report_pause_ms);
    const std::int32_t ticks = tick_count.load(std::memory_order_relaxed);
    std::printf("# ticks = %ld\n", static_cast<long>(ticks));
  }
}

}  // namespace

TickDelivery callback_delivery(LPTIMECALLBACK tick_function) {
  return TickDelivery{TickDelivery::Kind::callback, tick_function, nullptr};
}

TickDelivery event_delivery(HANDLE event) {
  return TickDelivery{TickDelivery::Kind::event, nullptr, event};
}

void run_measurement(const TickDelivery& delivery) {
  TIMECAPS device_caps{};
  // The result is not read: a query that fails leaves wPeriodMin at 0,
  // which the check below refuses as well.
  timeGetDevCaps(&device_caps, sizeof device_caps);
  if (device_caps.wPeriodMin != required_period_min) {
    std::printf("1 ms resolution not allowed\n");
    return;
  }
  timeBeginPeriod(resolution_ms);
  const MMRESULT timer_id =
      timeSetEvent(timer_delay_ms, timer_resolution_ms, timer_target(delivery),
                   timer_user_value, timer_flags(delivery));
  // No timer runs when the id is 0, so there is none to kill, but the period begun above still has
  // to be ended.
  if (timer_id == 0) {
    std::printf("Failed to generate multimedia timer.\n");
  } else {
    report_ticks();
    timeKillEvent(timer_id);
  }
  timeEndPeriod(resolution_ms);
}
