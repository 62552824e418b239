#include "platform_traits.h"

// Windows as documented, and Wine where it runs the Windows build here.
const PlatformTraits platform_traits = {
    "Windows (or Wine)",
    // Windows reports 1000000 ms; Wine 65535.
    {1000000, 65535},
    {TIMERR_NOCANDO},
    // Windows counts requests; Wine does not, and ends any valid period.
    {TIMERR_NOCANDO, TIMERR_NOERROR},
    // Windows documents MMSYSERR_INVALPARAM; Wine returns TIMERR_NOCANDO.
    {MMSYSERR_INVALPARAM, TIMERR_NOCANDO},
    // Wine's timeKillEvent returns while the callback still runs.
    false,
    // KERNEL32 and WINMM allocate from their own heaps.
    false,
    // Wine starts an event timer on any handle (Windows does not document
    // a check).
    false,
    // The thread object outlives its thread while a handle is open.
    {TRUE},
    // Wine runs at most 16 timers at a time.
    16,
    // The timer service and waits count whole milliseconds.
    std::chrono::microseconds(1000),
};
