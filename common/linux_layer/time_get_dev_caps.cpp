/*
 * Reports the same period limits that timeBeginPeriod and timeSetEvent enforce.
 */
#include "time_period.h"

MMRESULT timeGetDevCaps(LPTIMECAPS ptc, UINT cbtc) {
  // A larger cbtc passes; failure writes nothing.
  if (ptc == nullptr || cbtc < sizeof(TIMECAPS)) return TIMERR_NOCANDO;
  ptc->wPeriodMin = linux_layer::kPeriodMin;
  ptc->wPeriodMax = linux_layer::kPeriodMax;
  return TIMERR_NOERROR;
}
