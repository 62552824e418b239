#include <new>

#include "event_timers.h"
#include "handle_table.h"
#include "time_period.h"
#include "timer_service.h"

MMRESULT timeSetEvent(UINT uDelay, UINT /*uResolution*/, LPTIMECALLBACK fptc,
                      DWORD_PTR dwUser, UINT fuEvent) try {
  // A timer's schedule starts as the call does: the lookup and the nodes
  // made below, and on a first call code met for the first time, would
  // otherwise show as lateness at every expiry.
  const auto called = linux_layer::Clock::now();
  // The resolution is only a hint; every timer aims at the exact due time.
  if (!linux_layer::period_in_range(uDelay) || fptc == nullptr) return 0;
  if (fuEvent == TIME_PERIODIC) {
    return linux_layer::start_timer(uDelay, fptc, dwUser, called);
  }
  if (fuEvent != (TIME_PERIODIC | TIME_CALLBACK_EVENT_SET)) return 0;
  auto event = linux_layer::find_handle_as<linux_layer::Event>(
      reinterpret_cast<HANDLE>(fptc));
  if (!event) return 0;
  return linux_layer::start_event_timer(uDelay, std::move(event), called);
} catch (const std::bad_alloc&) {
  // No exception may cross the C interface: out of memory is a failure.
  return 0;
}

MMRESULT timeKillEvent(UINT uTimerID) {
  return linux_layer::stop_event_timer(uTimerID) ||
                 linux_layer::stop_timer(uTimerID)
             ? TIMERR_NOERROR
             : MMSYSERR_INVALPARAM;
}
