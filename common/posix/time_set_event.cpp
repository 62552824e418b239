#include <new>

#include "timer_limits.h"
#include "timer_service.h"

MMRESULT timeSetEvent(UINT uDelay, UINT /*uResolution*/, LPTIMECALLBACK fptc,
                      DWORD_PTR dwUser, UINT fuEvent) try {
  // The resolution is only a hint; the service always aims at the exact due
  // time.
  if (!posix_layer::period_in_range(uDelay) || fptc == nullptr) return 0;
  posix_layer::TimerTarget target{fptc, nullptr, dwUser};
  if (fuEvent == (TIME_PERIODIC | TIME_CALLBACK_EVENT_SET)) {
    target = {nullptr,
              posix_layer::find_handle_as<posix_layer::Event>(
                  reinterpret_cast<HANDLE>(fptc)),
              dwUser};
    if (!target.event) return 0;
  } else if (fuEvent != TIME_PERIODIC) {
    return 0;
  }
  return posix_layer::start_timer(uDelay, target);
} catch (const std::bad_alloc&) {
  // No exception may cross the C interface: out of memory is a failure.
  return 0;
}

MMRESULT timeKillEvent(UINT uTimerID) {
  return posix_layer::stop_timer(uTimerID) ? TIMERR_NOERROR
                                           : MMSYSERR_INVALPARAM;
}
