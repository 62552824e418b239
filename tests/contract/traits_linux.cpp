#include "platform_traits.h"

// Our layer, one trait a line, each as documented in windows_api.h.
const PlatformTraits platform_traits = {
    .name = "our Linux layer",
    .period_max = {1000000},
    .period_beyond_max = {TIMERR_NOCANDO},
    // Requests are counted per period.
    .end_without_begin = {TIMERR_NOCANDO},
    .kill_unknown = {MMSYSERR_INVALPARAM},
    .kill_waits_for_delivery_in_progress = true,
    // Timers, events and threads live on the program's heap.
    .uses_program_heap = true,
    .refuses_dead_event_target = true,
    // An ended thread's kernel id may already be another's.
    .priority_of_ended_thread = {FALSE},
    // Only what the programs use: the rest is refused.
    .provides_more_than_the_programs_use = false,
    // A waiter is queued in the event itself, not in its thread's wait: a
    // signal handler running on the thread leaves it there.
    .held_waiter_keeps_its_place = true,
    // No limit the suite reaches.
    .timer_limit = 0,
    // The clock counts nanoseconds.
    .early_tolerance = std::chrono::microseconds(0),
};
