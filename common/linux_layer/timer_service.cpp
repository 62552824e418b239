#include "timer_service.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <utility>

#include "after_fork.h"
#include "futex.h"
#include "pi_mutex.h"
#include "scheduling.h"
#include "time_period.h"
#include "timer_ids.h"
#include "timer_schedule.h"

namespace linux_layer {
namespace {

struct Timer;

// A timer's place in the service's schedule. Ties go to the older timer.
struct Slot {
  Clock::time_point due;
  UINT id;
  Timer* timer;
  bool operator<(const Slot& other) const {
    return due != other.due ? due < other.due : id < other.id;
  }
};
using Schedule = std::set<Slot>;
using Registry = std::map<UINT, Timer*>;

// A start or a stop on its way to the service thread: a link of the
// request stack, embedded in the timer it is about, so sending one never
// allocates.
struct Request {
  std::atomic<Request*> next{nullptr};
  Timer* timer = nullptr;
  bool stop = false;
};

struct Timer {
  Timer(TimerSchedule first, LPTIMECALLBACK to_call, DWORD_PTR to_pass)
      : schedule(first), callback(to_call), user(to_pass) {
    start_request.timer = this;
    stop_request.timer = this;
    stop_request.stop = true;
  }

  TimerSchedule schedule;  // applied: the expiries delivered; service only
  LPTIMECALLBACK callback;
  DWORD_PTR user;
  std::atomic<bool> killed{false};  // no delivery starts once set
  Schedule::node_type slot;         // made by the starter, held while out
  Request start_request, stop_request;
  Timer* next_retired = nullptr;
  bool scheduled = false;   // its slot is in the schedule; service only
  bool stop_taken = false;  // its stop came first; service only
};

// A lock-free stack of links pushed by any thread and taken whole by one.
template <typename Link, std::atomic<Link*> Link::*next>
void push(std::atomic<Link*>& top, Link* link) {
  Link* old = top.load(std::memory_order_relaxed);
  do {
    (link->*next).store(old, std::memory_order_relaxed);
  } while (!top.compare_exchange_weak(old, link, std::memory_order_seq_cst,
                                      std::memory_order_relaxed));
}

struct Service {
  // Taken by timeSetEvent and timeKillEvent, never by the service thread
  // while it delivers: it guards the id lookup and the thread's lifetime.
  // Holders do pointer work only (every node is made before it is taken);
  // inheriting, for the callbacks that start and stop timers.
  PiMutex mutex;
  Registry timers;                   // by id; guarded by mutex
  bool running = false;              // a service thread runs; guarded by mutex
  std::atomic<std::size_t> live{0};  // timers in the registry; under mutex
  // Bumped when the thread ends and when the first timer starts again:
  // what the last stop waits on.
  FutexWord lifecycle{0};

  std::atomic<Request*> requests{nullptr};  // pushed by any thread
  // Requests pushed since the service last took the stack: every so many
  // wake it, so a stream of starts and stops of long timers is applied and
  // freed as it comes, not all at the next expiry.
  std::atomic<std::uint32_t> untaken{0};
  FutexWord wake{0};  // bumped to wake the service
  // When the service sleeps, the time it sleeps to (ns on the clock); 0
  // while it is awake and will look at the requests before it sleeps.
  std::atomic<std::int64_t> sleeping_to{0};
  FutexWord delivering{0};           // id being delivered, 0 for none
  std::atomic<int> stop_waiters{0};  // stop_timer calls waiting on it

  // Timers the service has let go of, freed by the next caller off it.
  std::atomic<Timer*> retired{nullptr};

  // The service thread's alone: the requests taken but not yet applied,
  // and every running timer's next expiry, earliest first, so each expiry
  // costs O(log n) however many timers run.
  Request* taken = nullptr;
  Schedule schedule;
};

thread_local bool on_service_thread = false;

// Never destroyed: the service thread may outlive static destruction.
alignas(Service) unsigned char storage[sizeof(Service)];
Service* instance = nullptr;

// Before fork the lock is taken, so no thread holds it halfway through
// its pointer work; the parent lets it go again.
void lock_before_fork() NO_THREAD_SAFETY_ANALYSIS { instance->mutex.lock(); }
void unlock_after_fork() NO_THREAD_SAFETY_ANALYSIS { instance->mutex.unlock(); }

// A child has no service thread and no timers, and its lock was held by
// the parent's forking thread: it starts afresh in the same storage. The
// old state is left, as its threads are; a service loop that forked from a
// callback sees the new generation and delivers nothing more.
void renew_in_child() {
  instance = new (storage) Service;
  on_service_thread = false;
}

Service& service() {
  static const bool made = [] {
    instance = new (storage) Service;
    pthread_atfork(lock_before_fork, unlock_after_fork, nullptr);
    on_fork_child(renew_in_child);
    return true;
  }();
  static_cast<void>(made);
  return *instance;
}

// Made before main, so that no fork can find it half made.
[[maybe_unused]] const bool made_before_main = (service(), true);

std::int64_t ns_of(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             t.time_since_epoch())
      .count();
}

void wake_service(Service& s) {
  s.wake.fetch_add(1, std::memory_order_seq_cst);
  futex_wake(&s.wake, 1);
}

// Pushes a request; true when enough have piled up untaken that the
// service should be woken to apply them.
bool push_request(Service& s, Request& request) {
  constexpr std::uint32_t kWakeEvery = 64;
  push<Request, &Request::next>(s.requests, &request);
  return (s.untaken.fetch_add(1, std::memory_order_relaxed) + 1) % kWakeEvery ==
         0;
}

// Hands a request over; wakes the service only when it sleeps past the
// time the request matters by, or when requests pile up.
void send(Service& s, Request& request, Clock::time_point matters_by) {
  const bool piled = push_request(s, request);
  const std::int64_t to = s.sleeping_to.load(std::memory_order_seq_cst);
  if (piled || (to != 0 && ns_of(matters_by) < to)) wake_service(s);
}

// Frees the timers the service has let go of. Off the service thread only,
// with no lock held.
void free_retired(Service& s) {
  Timer* t = s.retired.exchange(nullptr, std::memory_order_acquire);
  while (t != nullptr) delete std::exchange(t, t->next_retired);
}

void retire(Service& s, Timer* t) {
  t->next_retired = s.retired.load(std::memory_order_relaxed);
  while (!s.retired.compare_exchange_weak(t->next_retired, t,
                                          std::memory_order_release,
                                          std::memory_order_relaxed)) {
  }
}

// Applies up to kRequestsPerPass requests: starts take their slot, stops
// give it back and their timer is retired. Called only when no expiry is
// due: a start is sent at least a period before its first expiry, and a
// stopped timer is never delivered meanwhile. Requests are taken from the
// stack only once the last ones are applied, newest first; a stop met
// before its own start marks the timer, and the start then retires it.
// True while requests remain taken.
bool apply_requests(Service& s) {
  constexpr int kRequestsPerPass = 8;
  if (s.taken == nullptr &&
      s.requests.load(std::memory_order_relaxed) != nullptr) {
    s.taken = s.requests.exchange(nullptr, std::memory_order_seq_cst);
    s.untaken.store(0, std::memory_order_relaxed);
  }
  for (int n = 0; n < kRequestsPerPass && s.taken != nullptr; ++n) {
    // Read before a stop retires it: its timer may be freed at once.
    Request* r =
        std::exchange(s.taken, s.taken->next.load(std::memory_order_relaxed));
    Timer* t = r->timer;
    if (!r->stop && !t->stop_taken) {
      s.schedule.insert(std::move(t->slot));
      t->scheduled = true;
    } else if (!r->stop || t->scheduled) {
      if (t->scheduled) {
        t->slot =
            s.schedule.extract(Slot{t->schedule.next_due(), t->schedule.id, t});
      }
      retire(s, t);
    } else {
      t->stop_taken = true;
    }
  }
  return s.taken != nullptr;
}

// Sleeps until due or until a request that matters sooner arrives.
void sleep_to(Service& s, Clock::time_point due) {
  const std::uint32_t seen = s.wake.load(std::memory_order_seq_cst);
  s.sleeping_to.store(ns_of(due), std::memory_order_seq_cst);
  // A request sent before the store above was not told to wake us.
  if (s.requests.load(std::memory_order_seq_cst) == nullptr) {
    follow_resolution_requests();
    // An absolute deadline keeps the schedule: time spent delivering or
    // waking late is never added to the period.
    futex_wait(s.wake, seen, due);
  }
  s.sleeping_to.store(0, std::memory_order_seq_cst);
}

// Delivers the head's expiry, unless its timer was stopped. The node moves
// from its old due time to the next without allocating.
void deliver_head(Service& s) {
  auto node = s.schedule.extract(s.schedule.begin());
  Timer& timer = *node.value().timer;
  ++timer.schedule.applied;
  node.value().due = timer.schedule.next_due();
  // Timers of one period come due in turn, so the next expiry mostly goes
  // last: the hint makes that insertion constant time, and a wrong hint
  // costs only the ordinary search.
  s.schedule.insert(s.schedule.end(), std::move(node));
  const UINT id = timer.schedule.id;
  // Either the stop sees this delivery begin and waits for it, or this
  // sees the stop and skips it.
  s.delivering.store(id, std::memory_order_seq_cst);
  if (!timer.killed.load(std::memory_order_seq_cst)) {
    timer.callback(id, 0, timer.user, 0, 0);
  }
}

void end_delivery(Service& s) {
  s.delivering.store(0, std::memory_order_seq_cst);
  if (s.stop_waiters.load(std::memory_order_seq_cst) > 0) {
    futex_wake(&s.delivering, INT_MAX);
  }
}

void bump_lifecycle(Service& s) {
  s.lifecycle.fetch_add(1, std::memory_order_release);
  futex_wake(&s.lifecycle, INT_MAX);
}

// With no timer left, ends the thread unless a request is on its way.
// True when it has ended its service.
bool finish(Service& s) {
  std::lock_guard lock(s.mutex);
  if (s.requests.load(std::memory_order_seq_cst) != nullptr ||
      s.live.load(std::memory_order_relaxed) != 0) {
    return false;
  }
  s.running = false;
  bump_lifecycle(s);
  return true;
}

void serve(Service& s) {
  // A fork from a callback leaves this loop in a child whose service is a
  // fresh one: it must not touch the old state, nor deliver its timers.
  const unsigned generation = fork_generation();
  for (;;) {
    // Late expiries are delivered back to back until the timer is on time;
    // requests wait for a gap, so a storm of them never delays a delivery
    // by more than one batch.
    if (!s.schedule.empty() && Clock::now() >= s.schedule.begin()->due) {
      deliver_head(s);
      if (fork_generation() != generation) return;
      end_delivery(s);
      continue;
    }
    const bool more = apply_requests(s);
    if (s.schedule.empty()) {
      if (!more && finish(s)) return;
    } else if (!more) {
      sleep_to(s, s.schedule.begin()->due);
    }
  }
}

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

void* service_main(void*) {
  on_service_thread = true;
  settle_service_class();
  // A child forked from a callback, and whatever it runs, starts as a
  // normal thread.
  keep_class_from_children();
  serve(service());
  return nullptr;
}

// Starts the service thread with explicit attributes: its own class and the
// process's CPUs, never its first caller's. Real-time where allowed, so even
// its first expiry does not wait out a slice of the fair class; where that
// is refused (even root may be, in a cgroup without real-time budget), as a
// normal thread that raises itself. Detached: it may end after a stop from
// its own callback, when nobody waits to join it.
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
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) ==
            0 &&
        pthread_create(&thread, &attributes, service_main, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    if (started) return true;
  }
  return false;
}

// Blocks until no delivery of timer id is in progress.
void wait_for_delivery(Service& s, UINT id) {
  while (s.delivering.load(std::memory_order_seq_cst) == id) {
    s.stop_waiters.fetch_add(1, std::memory_order_seq_cst);
    futex_wait(s.delivering, id, std::nullopt);
    s.stop_waiters.fetch_sub(1, std::memory_order_relaxed);
  }
}

// Blocks until the service thread has ended, or a timer has started again.
void wait_for_thread_end(Service& s) {
  for (;;) {
    const std::uint32_t seen = s.lifecycle.load(std::memory_order_acquire);
    {
      std::lock_guard lock(s.mutex);
      if (!s.running || s.live.load(std::memory_order_relaxed) != 0) return;
    }
    futex_wait(s.lifecycle, seen, std::nullopt);
  }
}

}  // namespace

UINT start_timer(UINT period_ms, LPTIMECALLBACK callback, DWORD_PTR user,
                 Clock::time_point start) {
  auto& s = service();
  if (!on_service_thread) free_retired(s);
  const UINT id = allocate_timer_id();
  if (id == 0) return 0;
  // Every node is made, and may run out of memory, before the lock.
  auto owned = std::make_unique<Timer>(
      TimerSchedule{id, std::chrono::milliseconds(period_ms), start}, callback,
      user);
  Timer* timer = owned.get();
  Schedule made_slot;
  made_slot.insert({timer->schedule.next_due(), id, timer});
  timer->slot = made_slot.extract(made_slot.begin());
  Registry made_entry;
  made_entry.emplace(id, timer);
  std::lock_guard lock(s.mutex);
  if (!s.running) {
    // Only the first timer's start makes the thread under the lock.
    if (!start_service_thread()) return 0;
    s.running = true;
  }
  s.timers.insert(made_entry.extract(made_entry.begin()));
  // The service's now, until a stop retires it.
  static_cast<void>(owned.release());
  if (s.live.fetch_add(1, std::memory_order_relaxed) == 0) bump_lifecycle(s);
  // Sent under the lock, so a stop of this id is always sent after it.
  send(s, timer->start_request, timer->schedule.next_due());
  return id;
}

bool stop_timer(UINT id) {
  auto& s = service();
  Registry::node_type gone;  // freed after the lock is dropped
  bool last = false;
  bool piled = false;
  {
    std::lock_guard lock(s.mutex);
    gone = s.timers.extract(id);
    if (gone.empty()) return false;
    Timer* t = gone.mapped();
    t->killed.store(true, std::memory_order_seq_cst);
    last = s.live.fetch_sub(1, std::memory_order_relaxed) == 1;
    piled = push_request(s, t->stop_request);
  }
  // The service must notice the last stop to end; other stops wait for
  // its next wake, their timers never delivered meanwhile.
  if (last || piled) wake_service(s);
  // A callback stopping a timer cannot wait for the delivery it is part of.
  if (on_service_thread) return true;
  wait_for_delivery(s, id);
  if (last) wait_for_thread_end(s);
  free_retired(s);
  return true;
}

}  // namespace linux_layer
