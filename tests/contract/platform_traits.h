// What the contract suite accepts from the platform it runs against. Where
// platforms differ in a documented way, each field names the variation and
// holds exactly the values allowed.
#pragma once

#include <chrono>
#include <vector>

#include "platform.h"

struct PlatformTraits {
  const char* name;
  // wPeriodMax that timeGetDevCaps reports.
  std::vector<UINT> period_max;
  // timeBeginPeriod / timeEndPeriod results for a period beyond wPeriodMax.
  std::vector<MMRESULT> period_beyond_max;
  // timeEndPeriod(1) with no timeBeginPeriod(1) held.
  std::vector<MMRESULT> end_without_begin;
  // timeKillEvent of an id that never ran, or was already killed.
  std::vector<MMRESULT> kill_unknown;
  // Whether timeKillEvent, called off the service thread, returns only once
  // a delivery of that timer in progress has ended.
  bool kill_waits_for_delivery_in_progress;
  // Whether the operations allocate from the program's C++ heap, so that an
  // allocation failing there makes them fail (the real ones use their own).
  bool uses_program_heap;
  // Whether timeSetEvent with TIME_CALLBACK_EVENT_SET refuses a target that
  // is no live event (closed, a thread handle, garbage) by returning 0.
  bool refuses_dead_event_target;
  // What SetThreadPriority returns for a thread that has ended while its
  // handle stays open.
  std::vector<BOOL> priority_of_ended_thread;
  // Whether the platform provides what our layer refuses: named events,
  // suspended threads, timer flags beyond TIME_PERIODIC and
  // TIME_CALLBACK_EVENT_SET.
  bool provides_more_than_the_programs_use;
  // Whether a waiter whose thread is held (suspended on Windows, held in a
  // signal handler here) keeps its place among an event's waiters: it then
  // takes the expiry it is due while held, and its deadline is judged when
  // it comes. Where it does not, the held thread leaves the wait until it
  // runs again, and the expiry goes to the next waiter.
  bool held_waiter_keeps_its_place;
  // How many timers may run at once; 0 for no limit the suite reaches.
  unsigned timer_limit;
  // How much earlier than the monotonic clock says a timer expiry, a timed
  // wait or a Sleep may end: zero where the platform keeps time in
  // nanoseconds, up to a millisecond where it counts whole milliseconds.
  std::chrono::microseconds early_tolerance;
};

// The traits of the platform this test executable is linked with.
extern const PlatformTraits platform_traits;
