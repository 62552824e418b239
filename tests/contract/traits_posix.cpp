/*
 * Defines the traits the contract tests consult, matched to PlatformTraits members by position.
 */
#include "platform_traits.h"

const PlatformTraits platform_traits = {
    "our POSIX layer",
    {1000000},
    {TIMERR_NOCANDO},
    {TIMERR_NOCANDO},
    {MMSYSERR_INVALPARAM},
    true,
    true,
    true,
    {FALSE},
    0,
    std::chrono::microseconds(0),
};
