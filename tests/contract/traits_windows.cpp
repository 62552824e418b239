#include "platform_traits.h"

// Windows as documented, and Wine where it runs the Windows build here; one
// trait a line, with the reason beside it.
const PlatformTraits platform_traits = {
    .name = "Windows (or Wine)",
    // Windows reports 1000000 ms; Wine 65535.
    .period_max = {1000000, 65535},
    .period_beyond_max = {TIMERR_NOCANDO},
    // Windows counts requests; Wine does not, and ends any valid period.
    .end_without_begin = {TIMERR_NOCANDO, TIMERR_NOERROR},
    // Windows documents MMSYSERR_INVALPARAM; Wine returns TIMERR_NOCANDO.
    .kill_unknown = {MMSYSERR_INVALPARAM, TIMERR_NOCANDO},
    // Wine's timeKillEvent returns while the callback still runs.
    .kill_waits_for_delivery_in_progress = false,
    // KERNEL32 and WINMM allocate from their own heaps.
    .uses_program_heap = false,
    // Wine starts an event timer on any handle (Windows does not document
    // a check).
    .refuses_dead_event_target = false,
    // The thread object outlives its thread while a handle is open.
    .priority_of_ended_thread = {TRUE},
    // Named events, suspended threads and every timer flag.
    .provides_more_than_the_programs_use = true,
    // Suspending a thread interrupts its wait until it is resumed, when it
    // waits again; Wine's suspend does the same.
    .held_waiter_keeps_its_place = false,
    // Wine runs at most 16 timers at a time.
    .timer_limit = 16,
    // The timer service and waits count whole milliseconds.
    .early_tolerance = std::chrono::microseconds(1000),
};
