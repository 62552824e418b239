#include "timer_service.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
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

// A timer's place in the service's schedule: its turn is when its next
// expiry is due or, while it is late, when its last delivery ended, so that
// late timers take turns and a timer catches up only while no other is due.
// Ties go to the older timer.
struct Slot {
  Clock::time_point turn;
  UINT id;
  Timer* timer;
  bool operator<(const Slot& other) const {
    return turn != other.turn ? turn < other.turn : id < other.id;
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
  // No delivery starts once set. The store in stop_timer and the load in
  // deliver_head pair with the other side's seq_cst access of delivering.
  std::atomic<bool> killed{false};
  Schedule::node_type slot;  // made by the starter, held while out
  Clock::time_point turn;    // its slot's turn while in; service only
  Request start_request, stop_request;
  Timer* next_retired = nullptr;
  // Which of its requests the service has taken; service only. Its slot is
  // in the schedule while only the start is.
  bool start_taken = false;
  bool stop_taken = false;
};

// A lock-free stack of requests, pushed under the service's lock (one
// pusher at a time) and taken whole by the service thread without it. The
// release half of the exchange pairs with the acquire of apply_requests's
// exchange, which then sees the link and its timer; the seq_cst half with
// sleep_to's load of the stack (see send).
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
  Registry timers GUARDED_BY(mutex);       // by id
  bool running GUARDED_BY(mutex) = false;  // a service thread runs
  std::atomic<std::size_t> live{0};  // timers in the registry; under mutex
  // Bumped when the thread ends and when the first timer starts again:
  // what the last stop waits on.
  FutexWord lifecycle{0};

  std::atomic<Request*> requests{nullptr};  // pushed under mutex
  // Requests pushed since the service last took the stack: every so many
  // wake it, so a stream of starts and stops of long timers is applied and
  // freed as it comes, not all at the next expiry.
  std::atomic<std::uint32_t> untaken{0};
  FutexWord wake{0};  // bumped to wake the service
  // When the service sleeps, the time it sleeps to (ns on the clock); 0
  // while it is awake and will look at the requests before it sleeps.
  // Its seq_cst store in sleep_to, then the load of requests there, pair
  // with send's push, then its load of this: one of the two sees the other.
  std::atomic<std::int64_t> sleeping_to{0};
  // The id being delivered, 0 for none. Its seq_cst store in deliver_head,
  // then the load of the timer's killed, pair with stop_timer's store of
  // killed, then wait_for_delivery's load of this: either the stop sees the
  // delivery begin and waits, or the delivery sees the stop and skips.
  FutexWord delivering{0};
  // stop_timer calls waiting on delivering. end_delivery's store of 0, then
  // its load of this, pair with wait_for_delivery's increment, then the
  // kernel's look at delivering: the waiter is woken or never sleeps.
  std::atomic<int> stop_waiters{0};

  // Timers the service has let go of, pushed by it alone and taken whole
  // by the next start, or stop off it: retire's release pairs with the acquire
  // in free_retired, which then sees each timer's link.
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

// A child has no service thread and no timers: the service is made afresh
// over the old one, in the same storage, without freeing what the old one
// held (its timers and nodes are abandoned, as its thread is). The
// constructor allocates nothing: the containers start empty in place.
// A service loop that forked from a callback sees the new generation and
// touches nothing more, since what it refers to is now the fresh service.
void renew_in_child() {
  instance = new (storage) Service;
  on_service_thread = false;
}

Service& service() {
  static const bool made = [] {
    instance = new (storage) Service;
    // Held across every fork with the layer's other global locks, in the
    // one order after_fork keeps, so no thread is amid its pointer work.
    hold_across_fork(instance->mutex);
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
  // Pairs with sleep_to's store of sleeping_to: either this sees the sleep
  // coming, or the service sees this request before it sleeps.
  const std::int64_t to = s.sleeping_to.load(std::memory_order_seq_cst);
  if (piled || (to != 0 && ns_of(matters_by) < to)) wake_service(s);
}

// Frees the timers the service has let go of, with no lock held. Off the
// service thread, or in a callback's start, which allocates anyway: the
// service's own loop frees nothing.
void free_retired(Service& s) {
  // Pairs with retire's release: each timer's link is seen.
  Timer* t = s.retired.exchange(nullptr, std::memory_order_acquire);
  while (t != nullptr) delete std::exchange(t, t->next_retired);
}

void retire(Service& s, Timer* t) {
  // Neither request may still be on its way: each is a link in t.
  assert(t->start_taken && t->stop_taken);
  t->next_retired = s.retired.load(std::memory_order_relaxed);
  while (!s.retired.compare_exchange_weak(t->next_retired, t,
                                          std::memory_order_release,
                                          std::memory_order_relaxed)) {
  }
}

bool has_requests(const Service& s) {
  return s.taken != nullptr ||
         s.requests.load(std::memory_order_relaxed) != nullptr;
}

// Applies one request: a start puts its slot in the schedule, a stop takes
// it out and retires the timer. Requests come newest first within a take,
// so a stop may come before its own start: the start then retires it.
void apply(Service& s, Request& r) {
  Timer* t = r.timer;
  (r.stop ? t->stop_taken : t->start_taken) = true;
  if (!t->stop_taken) {
    s.schedule.insert(std::move(t->slot));
  } else if (t->start_taken) {
    if (r.stop) {
      t->slot = s.schedule.extract(Slot{t->turn, t->schedule.id, t});
      assert(!t->slot.empty());
    }
    retire(s, t);
  }
}

// Applies requests until none is left or the clock has passed until, at
// least one. Any time will do: a started timer late already is delivered
// from its first expiry, back to back, and a stopped one is never delivered
// meanwhile. Requests are taken from the stack only once the last ones are
// applied. Returns when it stopped.
Clock::time_point apply_requests(Service& s, Clock::time_point until) {
  for (;;) {
    if (s.taken == nullptr) {
      if (s.requests.load(std::memory_order_relaxed) == nullptr) break;
      // Pairs with the release in push: each link and its timer are seen.
      s.taken = s.requests.exchange(nullptr, std::memory_order_acquire);
      s.untaken.store(0, std::memory_order_relaxed);
    }
    // Read before a stop retires it: its timer may be freed at once.
    Request* r =
        std::exchange(s.taken, s.taken->next.load(std::memory_order_relaxed));
    apply(s, *r);
    const Clock::time_point now = Clock::now();
    if (now >= until) return now;
  }
  return Clock::now();
}

// Sleeps until due or until a request that matters sooner arrives. True
// when it slept to due: the clock has passed it.
bool sleep_to(Service& s, Clock::time_point due) {
  const std::uint32_t seen = s.wake.load(std::memory_order_seq_cst);
  s.sleeping_to.store(ns_of(due), std::memory_order_seq_cst);
  // A request sent before the store above was not told to wake us: pairs
  // with the push in send, then its load of sleeping_to.
  bool reached = false;
  if (s.requests.load(std::memory_order_seq_cst) == nullptr) {
    follow_resolution_requests();
    // An absolute deadline keeps the schedule: time spent delivering or
    // waking late is never added to the period.
    reached = !futex_wait(s.wake, seen, due);
  }
  s.sleeping_to.store(0, std::memory_order_seq_cst);
  return reached;
}

void end_delivery(Service& s) {
  s.delivering.store(0, std::memory_order_seq_cst);
  if (s.stop_waiters.load(std::memory_order_seq_cst) > 0) {
    futex_wake(&s.delivering, INT_MAX);
  }
}

// Delivers the head's expiry, unless its timer was stopped, then gives the
// head its next turn (see Slot). The head is called where it stands and
// moved only once the callback has returned: a woken service does no more
// before the call than the call needs. The schedule is not touched during
// the callback, which may only send requests; the node moves without
// allocating. Returns when the delivery ended, or nothing in a child forked
// from the callback: s is then the child's fresh service, not this loop's.
std::optional<Clock::time_point> deliver_head(Service& s, unsigned generation) {
  Timer& timer = *s.schedule.begin()->timer;
  ++timer.schedule.applied;
  const UINT id = timer.schedule.id;
  // Pairs with stop_timer's store of killed (see delivering).
  s.delivering.store(id, std::memory_order_seq_cst);
  if (!timer.killed.load(std::memory_order_seq_cst)) {
    timer.callback(id, 0, timer.user, 0, 0);
  }
  // The old schedule, node and all, is abandoned with the old service.
  if (fork_generation() != generation) return std::nullopt;
  end_delivery(s);
  const Clock::time_point ended = Clock::now();
  auto node = s.schedule.extract(s.schedule.begin());
  assert(node.value().timer == &timer);
  timer.turn = std::max(timer.schedule.next_due(), ended);
  node.value().turn = timer.turn;
  // The next turn mostly goes last (timers of one period come due in turn,
  // and a late one goes behind every other due): the hint makes that
  // insertion constant time, and a wrong hint costs only the search.
  s.schedule.insert(s.schedule.end(), std::move(node));
  return ended;
}

void bump_lifecycle(Service& s) {
  s.lifecycle.fetch_add(1, std::memory_order_release);
  futex_wake(&s.lifecycle, INT_MAX);
}

// With no timer left, ends the thread unless a request is on its way.
// True when it has ended its service.
bool finish(Service& s) {
  PiLock lock(s.mutex);
  if (s.requests.load(std::memory_order_seq_cst) != nullptr ||
      s.live.load(std::memory_order_relaxed) != 0) {
    return false;
  }
  s.running = false;
  bump_lifecycle(s);
  return true;
}

// Requests are applied in the gaps between expiries and, while their time
// in gaps falls short, between deliveries too: they are owed half the time
// deliveries take, and pay it back with the time they take anywhere. So a
// storm of requests beside callbacks that leave gaps delays no delivery,
// and where none is left (a callback that overruns its period, callbacks
// that fill it) requests still have a third of the thread: a timer started
// there starts within a delivery or two unless a storm outruns that third,
// and stops are applied, while deliveries keep two thirds, more than a busy
// service of short callbacks needs. The debt is bounded both ways, so
// neither side waits long for it.
constexpr int kDeliveriesPerRequestTime = 2;
constexpr Clock::duration kMostOwed = std::chrono::milliseconds(1);

void serve(Service& s) {
  // A fork from a callback leaves this loop in a child whose service is a
  // fresh one: it must not touch the old state, nor deliver its timers.
  const unsigned generation = fork_generation();
  Clock::duration owed{0};  // what requests may take from due deliveries
  // Each step ends with a reading of the clock, which the next starts from:
  // the delivery path reads it once a delivery. A sleep that reached the
  // head's due time ends with that time instead, which the clock has passed,
  // so a woken delivery reads the clock only after its callback (its wake
  // then counts in its time).
  Clock::time_point now = Clock::now();
  for (;;) {
    const bool due = !s.schedule.empty() && now >= s.schedule.begin()->turn;
    if (has_requests(s) && (!due || owed > Clock::duration::zero())) {
      // While one is due, what they are owed; else the gap before it.
      Clock::time_point until = Clock::time_point::max();
      if (due) {
        until = now + owed;
      } else if (!s.schedule.empty()) {
        until = s.schedule.begin()->turn;
      }
      const Clock::time_point stopped = apply_requests(s, until);
      owed = std::max(owed - (stopped - now), -kMostOwed);
      now = stopped;
      continue;
    }
    if (due) {
      const auto ended = deliver_head(s, generation);
      if (!ended) return;
      owed = std::min(owed + (*ended - now) / kDeliveriesPerRequestTime,
                      kMostOwed);
      now = *ended;
      continue;
    }
    if (s.schedule.empty()) {
      if (finish(s)) return;
    } else {
      const Clock::time_point turn = s.schedule.begin()->turn;
      if (sleep_to(s, turn)) {
        now = turn;
        continue;
      }
    }
    now = Clock::now();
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
  // Pairs with deliver_head's store of delivering (see there).
  while (s.delivering.load(std::memory_order_seq_cst) == id) {
    // Pairs with end_delivery's load: it wakes us, or we find it ended.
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
      PiLock lock(s.mutex);
      if (!s.running || s.live.load(std::memory_order_relaxed) != 0) return;
    }
    futex_wait(s.lifecycle, seen, std::nullopt);
  }
}

}  // namespace

UINT start_timer(UINT period_ms, LPTIMECALLBACK callback, DWORD_PTR user,
                 Clock::time_point start) {
  auto& s = service();
  // Also in a callback: where callbacks alone start and stop timers, no
  // other call would ever free what their stops let go of.
  free_retired(s);
  const UINT id = allocate_timer_id();
  if (id == 0) return 0;
  // Every node is made, and may run out of memory, before the lock.
  auto owned = std::make_unique<Timer>(
      TimerSchedule{id, std::chrono::milliseconds(period_ms), start}, callback,
      user);
  Timer* timer = owned.get();
  Schedule made_slot;
  timer->turn = timer->schedule.next_due();
  made_slot.insert({timer->turn, id, timer});
  timer->slot = made_slot.extract(made_slot.begin());
  Registry made_entry;
  made_entry.emplace(id, timer);
  PiLock lock(s.mutex);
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
    PiLock lock(s.mutex);
    gone = s.timers.extract(id);
    if (gone.empty()) return false;
    Timer* t = gone.mapped();
    // Pairs with deliver_head's load of killed (see delivering).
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
