#include "timer_service.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "kernel_object.h"
#include "scheduling.h"
#include "timer_ids.h"
#include "timer_limits.h"

namespace posix_layer {
namespace {

struct Timer {
  UINT id;
  Clock::duration period;
  Clock::time_point start;
  std::uint64_t delivered;
  LPTIMECALLBACK callback;
  DWORD_PTR user;

  // Expiry k is due at start + k * period, whatever happened before it.
  Clock::time_point next_due() const {
    return start + period * static_cast<Clock::rep>(delivered + 1);
  }
};

struct Service {
  std::mutex mutex;
  std::condition_variable timers_changed;   // wakes the service thread
  std::condition_variable delivery_ended;   // wakes stop_timer
  std::condition_variable thread_finished;  // wakes the last stop_timer
  std::map<UINT, Timer> timers;             // by id; guarded by mutex
  // Every timer's next expiry, earliest first, so each expiry costs
  // O(log n) however many timers run; ties go to the older timer.
  std::set<std::pair<Clock::time_point, UINT>> schedule;
  UINT delivering = 0;  // id of the timer being delivered, 0 for none
  bool running = false;
};

Service& service() {
  // Never destroyed: the service thread may outlive static destruction.
  static auto* instance = new Service;
  return *instance;
}

thread_local bool on_service_thread = false;

// Where real-time scheduling was not given at creation: the lowest nice
// value the process may reach (CAP_SYS_NICE or RLIMIT_NICE) and the
// shortest slice, so the service still preempts ordinary work and never
// ranks below a thread that SetThreadPriority raised.
void raise_service_in_fair_class() {
  int policy = SCHED_OTHER;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &policy, &param);
  if (policy == SCHED_FIFO || policy == SCHED_RR) return;
  const pid_t self = current_tid();
  set_fair(self, lowest_nice_reachable(self), true);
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
    ++timer.delivered;
    node.value().first = timer.next_due();
    s.schedule.insert(std::move(node));
    const LPTIMECALLBACK callback = timer.callback;
    const DWORD_PTR user = timer.user;
    s.delivering = id;
    lock.unlock();
    callback(id, 0, user, 0, 0);
    lock.lock();
    s.delivering = 0;
    s.delivery_ended.notify_all();
  }
  // Detached: the thread may end after a kill from its own callback, when
  // nobody waits to join it.
  pthread_detach(pthread_self());
  s.running = false;
  s.thread_finished.notify_all();
}

void* service_main(void*) {
  on_service_thread = true;
  raise_service_in_fair_class();
  serve(service());
  return nullptr;
}

// Starts the service thread already at the highest real-time priority the
// process may use, so even its first expiry does not wait out a slice of
// the normal class; where that is refused (even root may be, in a cgroup
// without real-time budget), as a normal thread that raises itself.
bool start_service_thread() {
  pthread_t thread;
  const int priority = highest_realtime_priority();
  if (priority > 0) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    sched_param param{};
    param.sched_priority = priority;
    pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attributes, SCHED_FIFO);
    pthread_attr_setschedparam(&attributes, &param);
    const int error =
        pthread_create(&thread, &attributes, service_main, nullptr);
    pthread_attr_destroy(&attributes);
    if (error == 0) return true;
  }
  return pthread_create(&thread, nullptr, service_main, nullptr) == 0;
}

}  // namespace

UINT start_timer(UINT period_ms, LPTIMECALLBACK callback, DWORD_PTR user) {
  auto& s = service();
  std::lock_guard lock(s.mutex);
  const UINT id = allocate_timer_id();
  if (id == 0) return 0;
  if (!s.running) {
    if (!start_service_thread()) return 0;
    s.running = true;
  }
  const Timer timer{id,           std::chrono::milliseconds(period_ms),
                    Clock::now(), 0,
                    callback,     user};
  // Both insertions may run out of memory: the second is undone by hand so
  // that a failure leaves the service as it was.
  s.timers.emplace(id, timer);
  try {
    s.schedule.emplace(timer.next_due(), id);
  } catch (...) {
    s.timers.erase(id);
    throw;
  }
  s.timers_changed.notify_one();
  return id;
}

bool stop_timer(UINT id) {
  auto& s = service();
  std::unique_lock lock(s.mutex);
  const auto it = s.timers.find(id);
  if (it == s.timers.end()) return false;
  s.schedule.erase({it->second.next_due(), id});
  s.timers.erase(it);
  s.timers_changed.notify_one();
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

}  // namespace posix_layer
