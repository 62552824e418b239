#include "event_timers.h"

#include <chrono>
#include <map>
#include <new>
#include <utility>

#include "after_fork.h"
#include "pi_mutex.h"
#include "timer_ids.h"

namespace linux_layer {
namespace {

struct EventTimers {
  PiMutex mutex;
  // The event each running timer sets. Held, not looked up by handle at
  // each expiry: closing the handle stops the event's timers itself
  // (Event::handle_closed), and a kill still finds them.
  std::map<UINT, std::shared_ptr<Event>> targets GUARDED_BY(mutex);
};

// Never destroyed: timers may still be killed while the process exits.
EventTimers* instance = nullptr;

EventTimers& event_timers() {
  static const bool made = [] {
    instance = new EventTimers;
    hold_across_fork(instance->mutex);
    // A child has no timers; the events it kept drop theirs themselves. The
    // parent's entries are left behind unfreed, as its threads are.
    // The child's one thread holds the lock across the fork, which the
    // analysis cannot follow into the handler.
    on_fork_child([]() NO_THREAD_SAFETY_ANALYSIS {
      new (&instance->targets) decltype(instance->targets);
    });
    return true;
  }();
  static_cast<void>(made);
  return *instance;
}

// Made before main, so that no fork can find it half made.
[[maybe_unused]] const bool made_before_main = (event_timers(), true);

}  // namespace

UINT start_event_timer(UINT period_ms, std::shared_ptr<Event> event,
                       Clock::time_point start) {
  auto& timers = event_timers();
  PiLock lock(timers.mutex);
  const UINT id = allocate_timer_id();
  if (id == 0) return 0;
  Event& target = *event;
  const auto entry = timers.targets.emplace(id, std::move(event)).first;
  try {
    target.attach_timer(id, std::chrono::milliseconds(period_ms), start);
  } catch (...) {
    timers.targets.erase(entry);
    throw;
  }
  return id;
}

bool stop_event_timer(UINT id) {
  std::shared_ptr<Event> event;
  {
    auto& timers = event_timers();
    PiLock lock(timers.mutex);
    const auto it = timers.targets.find(id);
    if (it == timers.targets.end()) return false;
    event = std::move(it->second);
    timers.targets.erase(it);
  }
  event->detach_timer(id);
  return true;
}

}  // namespace linux_layer
