#include "platform_traits.h"

const PlatformTraits platform_traits = {
    "our POSIX layer",
    {1000000},
    {TIMERR_NOCANDO},
    {TIMERR_NOCANDO},
    {MMSYSERR_INVALPARAM},
    true,
    std::chrono::microseconds(0),
};
