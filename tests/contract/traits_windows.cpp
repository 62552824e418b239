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
    // The timer service and waits count whole milliseconds.
    std::chrono::microseconds(1000),
};
