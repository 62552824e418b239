#include "timer_service.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "kernel_object.h"
#include "timer_limits.h"

namespace posix_layer {
namespace {

struct Timer {
  UINT id;
  Clock::duration period;
  Clock::time_point start;
  std::uint64_t delivered;
  TimerTarget target;

  // Expiry k is due at start + k * period, whatever happened before it.
  Clock::time_point next_due() const {
    return start + period * static_cast<Clock::rep>(delivered + 1);
  }
};

struct Service {
  std::mutex mutex;
  std::condition_variable timers_changed;    // wakes the service thread
  std::condition_variable delivery_ended;    // wakes stop_timer
  std::condition_variable thread_finished;   // wakes the last stop_timer
  std::vector<Timer> timers;
  UINT last_id = 0;
  UINT delivering = 0;  // id of the timer being delivered, 0 for none
  bool running = false;
};

Service& service() {
  // Never destroyed: the service thread may outlive static destruction.
  static auto* instance = new Service;
  return *instance;
}

thread_local bool on_service_thread = false;

// The highest priority the process may give: real-time where permitted,
// else the lowest nice value the limits allow.
void raise_service_priority() {
  sched_param param{};
  param.sched_priority = sched_get_priority_max(SCHED_FIFO);
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return;
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0) {
    param.sched_priority = static_cast<int>(
        std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(param.sched_priority)));
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return;
  }
  if (getrlimit(RLIMIT_NICE, &limit) == 0) {
    const long lowest =
        limit.rlim_cur == RLIM_INFINITY ? -20 : 20 - static_cast<long>(limit.rlim_cur);
    if (lowest < getpriority(PRIO_PROCESS, 0)) {
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()),
                  static_cast<int>(std::max(lowest, -20L)));
    }
  }
}

// While any resolution request is held, sleep with the least slack the
// kernel offers (1 ns); otherwise go back to the thread's default.
void follow_resolution_requests(bool& least_slack) {
  const bool wanted = resolution_requested();
  if (wanted == least_slack) return;
  prctl(PR_SET_TIMERSLACK, wanted ? 1UL : 0UL, 0UL, 0UL, 0UL);
  least_slack = wanted;
}

void deliver(const Timer& timer) {
  if (timer.target.callback != nullptr) {
    timer.target.callback(timer.id, 0, timer.target.user, 0, 0);
  } else if (timer.target.event) {
    timer.target.event->set();
  }
}

void serve(Service& s) {
  std::unique_lock lock(s.mutex);
  bool least_slack = false;
  while (!s.timers.empty()) {
    const auto next = std::min_element(
        s.timers.begin(), s.timers.end(),
        [](const Timer& a, const Timer& b) { return a.next_due() < b.next_due(); });
    const auto due = next->next_due();
    if (Clock::now() < due) {
      follow_resolution_requests(least_slack);
      // An absolute deadline keeps the schedule: time spent delivering or
      // waking late is never added to the period.
      s.timers_changed.wait_until(lock, due);
      continue;
    }
    // Late expiries are delivered back to back until the timer is on time.
    ++next->delivered;
    const Timer timer = *next;
    s.delivering = timer.id;
    lock.unlock();
    deliver(timer);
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
  raise_service_priority();
  serve(service());
  return nullptr;
}

}  // namespace

UINT start_timer(UINT period_ms, const TimerTarget& target) {
  auto& s = service();
  std::lock_guard lock(s.mutex);
  if (s.last_id == UINT_MAX) return 0;
  if (!s.running) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, service_main, nullptr) != 0) return 0;
    s.running = true;
  }
  const UINT id = ++s.last_id;
  s.timers.push_back(Timer{id, std::chrono::milliseconds(period_ms),
                           Clock::now(), 0, target});
  s.timers_changed.notify_one();
  return id;
}

bool stop_timer(UINT id) {
  auto& s = service();
  std::unique_lock lock(s.mutex);
  const auto it = std::find_if(s.timers.begin(), s.timers.end(),
                               [id](const Timer& t) { return t.id == id; });
  if (it == s.timers.end()) return false;
  s.timers.erase(it);
  s.timers_changed.notify_one();
  // A callback stopping a timer cannot wait for the delivery it is part of.
  if (on_service_thread) return true;
  s.delivery_ended.wait(lock, [&] { return s.delivering != id; });
  if (s.timers.empty()) {
    // Let the idle service thread end, so none outlives the last timer.
    s.thread_finished.wait(lock, [&] { return !s.running || !s.timers.empty(); });
  }
  return true;
}

}  // namespace posix_layer
