#include "timer_service.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "after_fork.h"
#include "kernel_object.h"
#include "pi_mutex.h"
#include "scheduling.h"
#include "timer_ids.h"
#include "timer_limits.h"
#include "timer_schedule.h"

namespace linux_layer {
namespace {

struct Timer {
  TimerSchedule schedule;  // applied: the expiries delivered
  LPTIMECALLBACK callback;
  DWORD_PTR user;
};

struct Service {
  // Priority-inheriting like every lock of the layer: an ordinary thread
  // preempted in start_timer or stop_timer would otherwise hold up the
  // real-time service. Nodes are made before it is taken and freed after
  // it is dropped, so no holder allocates.
  PiMutex mutex;
  PiCondition timers_changed;    // wakes the service thread
  PiCondition delivery_ended;    // wakes stop_timer
  PiCondition thread_finished;   // wakes the last stop_timer
  std::map<UINT, Timer> timers;  // by id; guarded by mutex
  // Every timer's next expiry, earliest first, so each expiry costs
  // O(log n) however many timers run; ties go to the older timer.
  std::set<std::pair<Clock::time_point, UINT>> schedule;
  UINT delivering = 0;  // id of the timer being delivered, 0 for none
  bool running = false;
};

thread_local bool on_service_thread = false;

// Never destroyed: the service thread may outlive static destruction.
Service* instance = nullptr;

Service& service() {
  static const bool made = [] {
    instance = new Service;
    // A child has no service thread and no timers, and its lock may have
    // been held by a thread that did not come along: it starts afresh (the
    // old state is left, as its threads are).
    on_fork_child([] {
      instance = new Service;
      on_service_thread = false;
    });
    return true;
  }();
  static_cast<void>(made);
  return *instance;
}

// Made before main, so that no fork can find it half made.
[[maybe_unused]] const bool made_before_main = (service(), true);

// The service's own scheduling, whoever started it: real-time as created,
// or where that was refused the lowest nice value the process may set (not
// its creator's) with the shortest slice, so it still preempts ordinary
// work and never ranks below a thread that SetThreadPriority raised. The
// process's timer slack, whatever its creator had.
void settle_service_class() {
  prctl(PR_SET_TIMERSLACK, normal_timer_slack(), 0UL, 0UL, 0UL);
  int policy = SCHED_OTHER;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &policy, &param);
  if (policy == SCHED_FIFO || policy == SCHED_RR) return;
  set_fair(0, SCHED_OTHER, std::min(lowest_nice_allowed(), normal_nice()),
           true);
}

void serve(Service& s) {
  std::unique_lock lock(s.mutex);
  while (!s.timers.empty()) {
    const auto [due, id] = *s.schedule.begin();
    if (Clock::now() < due) {
      follow_resolution_requests();
      // An absolute deadline keeps the schedule: time spent delivering or
      // waking late is never added to the period.
      s.timers_changed.wait_until(lock, due);
      continue;
    }
    // Late expiries are delivered back to back until the timer is on time;
    // the node moves from its old due time to the next without allocating.
    Timer& timer = s.timers.at(id);
    auto node = s.schedule.extract(s.schedule.begin());
    ++timer.schedule.applied;
    node.value().first = timer.schedule.next_due();
    s.schedule.insert(std::move(node));
    const LPTIMECALLBACK callback = timer.callback;
    const DWORD_PTR user = timer.user;
    s.delivering = id;
    lock.unlock();
    callback(id, 0, user, 0, 0);
    lock.lock();
    s.delivering = 0;
    s.delivery_ended.notify_all(lock);
  }
  // Detached: the thread may end after a kill from its own callback, when
  // nobody waits to join it.
  pthread_detach(pthread_self());
  s.running = false;
  s.thread_finished.notify_all(lock);
}

void* service_main(void*) {
  on_service_thread = true;
  settle_service_class();
  serve(service());
  return nullptr;
}

// Starts the service thread with explicit attributes: its own class and the
// process's CPUs, never its first caller's. Real-time where allowed, so even
// its first expiry does not wait out a slice of the fair class; where that
// is refused (even root may be, in a cgroup without real-time budget), as a
// normal thread that raises itself.
bool start_service_thread() {
  const int priority = service_priority();
  const struct {
    int policy, priority;
  } classes[] = {{SCHED_FIFO, priority}, {SCHED_OTHER, 0}};
  for (const auto& c : classes) {
    if (c.policy == SCHED_FIFO && priority <= 0) continue;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_t thread;
    const bool started =
        thread_attributes(attributes, c.policy, c.priority) &&
        pthread_create(&thread, &attributes, service_main, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    if (started) return true;
  }
  return false;
}

}  // namespace

UINT start_timer(UINT period_ms, LPTIMECALLBACK callback, DWORD_PTR user) {
  auto& s = service();
  const UINT id = allocate_timer_id();
  if (id == 0) return 0;
  // Both nodes are made, and may run out of memory, before the lock.
  std::map<UINT, Timer> made_timer;
  std::set<std::pair<Clock::time_point, UINT>> made_slot;
  const Timer& timer =
      made_timer
          .emplace(id, Timer{{id, std::chrono::milliseconds(period_ms),
                              Clock::now()},
                             callback,
                             user})
          .first->second;
  made_slot.emplace(timer.schedule.next_due(), id);
  std::lock_guard lock(s.mutex);
  if (!s.running) {
    // Only the first timer's start makes the thread under the lock.
    if (!start_service_thread()) return 0;
    s.running = true;
  }
  s.timers.insert(made_timer.extract(id));
  s.schedule.insert(made_slot.extract(made_slot.begin()));
  s.timers_changed.notify_one(lock);
  return id;
}

bool stop_timer(UINT id) {
  auto& s = service();
  // Declared before the lock, so the nodes are freed after it is dropped.
  std::map<UINT, Timer>::node_type gone_timer;
  std::set<std::pair<Clock::time_point, UINT>>::node_type gone_slot;
  std::unique_lock lock(s.mutex);
  const auto it = s.timers.find(id);
  if (it == s.timers.end()) return false;
  gone_slot = s.schedule.extract({it->second.schedule.next_due(), id});
  gone_timer = s.timers.extract(it);
  s.timers_changed.notify_one(lock);
  // A callback stopping a timer cannot wait for the delivery it is part of.
  if (on_service_thread) return true;
  s.delivery_ended.wait(lock, [&] { return s.delivering != id; });
  if (s.timers.empty()) {
    // Let the idle service thread end, so none outlives the last timer.
    s.thread_finished.wait(lock,
                           [&] { return !s.running || !s.timers.empty(); });
  }
  return true;
}

}  // namespace linux_layer
