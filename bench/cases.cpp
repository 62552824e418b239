#include "cases.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "bench_platform.h"
#include "explain.h"
#include "killed_deliveries.h"
#include "platform.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kPeriod{1};
constexpr std::chrono::microseconds kStartSlack{100};
long peak_kib = 0;

// The expiry or deadline k (from 1) of a schedule that starts at `start`.
Clock::time_point due_time(Clock::time_point start, std::uint64_t k) {
  return start + kPeriod * static_cast<Clock::rep>(k);
}

std::uint64_t due_by(Clock::time_point start, Clock::time_point now) {
  return now <= start ? 0 : static_cast<std::uint64_t>((now - start) / kPeriod);
}

// How many of the expiries due by then have still not arrived a grace
// later, as a negative count. A machine that stalls the route for a few
// milliseconds leaves expiries on their way, which arrive late: that is
// lateness, and only what is missing after the grace is drift.
constexpr std::chrono::milliseconds kGrace{50};

template <typename Delivered>
long behind_for_good(Delivered delivered, long due) {
  const auto give_up = Clock::now() + kGrace;
  auto count = static_cast<long>(delivered());
  while (count < due && Clock::now() < give_up) {
    sleep_until(Clock::now() + std::chrono::milliseconds(1));
    count = static_cast<long>(delivered());
  }
  return count < due ? count - due : 0;
}

// The expiries of a case's schedule: one a period over its length, the
// same count for every route and for cyclictest's loops.
std::uint64_t expiries_of(const CaseOptions& options) {
  return static_cast<std::uint64_t>(options.length / kPeriod);
}

// The main thread's part of every case: wake at each whole second of the
// schedule and at its end, note drift and memory; fill CPU at the end. Drift is
// measured against what is due when the count is read, so a late wake of this
// thread (under load) does not show as drift; and an expiry due less than a
// period ago, or one a stall of the machine held up that arrives within the
// grace, is lateness, not drift.
template <typename Delivered>
void watch(const CaseOptions& options, Clock::time_point start,
           double cpu_before, Delivered delivered, CaseResult& result) {
  const auto end = start + options.length;
  for (auto at = start + std::chrono::seconds(1);;
       at += std::chrono::seconds(1)) {
    at = std::min(at, end);
    sleep_until(at);
    const auto count = static_cast<long>(delivered());
    const auto now = Clock::now();
    // Never beyond the schedule's last expiry: a read that comes late at
    // its end (this thread held off under load) must not count the
    // expiries after it, which no route delivers.
    const auto last = static_cast<long>(expiries_of(options));
    const auto due_now = std::min(static_cast<long>(due_by(start, now)), last);
    const auto due_a_period_ago =
        std::min(static_cast<long>(due_by(start, now - kPeriod)), last);
    result.add_drift(count > due_now
                         ? count - due_now
                         : behind_for_good(delivered, due_a_period_ago));
    peak_kib = std::max(peak_kib, resident_kib());
    if (at == end) break;
  }
  result.delivered = delivered();
  const double cpu = process_cpu_us() - cpu_before;
  if (result.delivered > 0) {
    result.cpu_us_per_delivery = cpu / static_cast<double>(result.delivered);
  }
}

CaseResult new_result(const char* route, const CaseOptions& options) {
  CaseResult r;
  r.route = route;
  r.condition = options.condition;
  r.realtime = options.realtime;
  return r;
}

// Delivery state shared by the timer's callback (or the counting thread)
// and the main thread.
struct Route {
  Clock::time_point start;
  LatencyHistogram lateness;
  std::atomic<std::uint64_t> delivered{0};
  std::uint64_t answered = 0;  // expiries covered by the deliveries so far
  std::uint64_t last = 0;      // the schedule's last expiry: none counts after
  bool merges = false;         // one delivery may answer several expiries
  std::atomic<bool> answered_all{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> counting{false};  // the counting thread is about to wait
  // A callback is running now (0 or 1). One service thread delivers every
  // callback, so plain stores do: no locked instruction on the delivery path.
  std::atomic<int> in_callback{0};
  SchedInfo sched;
  HANDLE event = nullptr;
  DeliveryLog* log = nullptr;  // --explain only; written by the deliverer

  // Notes the lateness of a delivery at `now` answering the expiry due then.
  void note(Clock::time_point due, Clock::time_point now) {
    lateness.add(now - due);
    if (log != nullptr) {
      log->add(std::chrono::nanoseconds(due.time_since_epoch()).count(),
               std::chrono::nanoseconds(now.time_since_epoch()).count(),
               own_thread_id());
    }
  }

  // One delivery at `now`: late by the time since the oldest expiry it
  // answers. A callback or floor wake answers one. An event wake answers
  // every expiry due by now, since those merged into it. A wake before the
  // next expiry is due is the set of an expiry a merged wake has already
  // answered, and adds no lateness, while the merged wakes have left fewer
  // deliveries than expiries answered; otherwise it came early and answers
  // the next, as an early callback does. So the deliveries never outnumber
  // the expiries answered. Nothing counts once the last expiry is
  // answered: the timer runs on until it is killed.
  void deliver(Clock::time_point now) {
    if (answered >= last) return;
    if (answered == 0) sched = current_sched();
    const std::uint64_t count = delivered.load(std::memory_order_relaxed);
    const auto next_due = due_time(start, answered + 1);
    if (!merges || (next_due > now && count >= answered)) {
      note(due_time(start, ++answered), now);
    } else if (next_due <= now) {
      note(next_due, now);
      answered = std::min(due_by(start, now), last);
    }
    delivered.store(count + 1, std::memory_order_release);
    if (answered == last) answered_all.store(true, std::memory_order_release);
  }

  // Blocks until the last expiry is answered, or a grace after it was due:
  // one that has not arrived by then is lost.
  void await_last() const {
    const auto give_up = due_time(start, last) + kGrace;
    while (!answered_all.load(std::memory_order_acquire) &&
           Clock::now() < give_up) {
      sleep_until(Clock::now() + std::chrono::microseconds(200));
    }
  }

  // Once nothing delivers any more, the counts again: the lateness
  // histogram also holds the deliveries that came after watch() read them.
  void count(CaseResult& result) const {
    result.delivered = delivered.load(std::memory_order_acquire);
    result.due = last;
  }
};

void CALLBACK on_bench_tick(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  auto& route = *reinterpret_cast<Route*>(user);
  route.in_callback.store(1, std::memory_order_relaxed);
  if (callback_test_hook != nullptr) callback_test_hook();
  route.deliver(Clock::now());
  route.in_callback.store(0, std::memory_order_release);
}

DWORD WINAPI counting_main(LPVOID parameter) {
  auto& route = *static_cast<Route*>(parameter);
  route.counting.store(true, std::memory_order_release);
  for (;;) {
    WaitForSingleObject(route.event, INFINITE);
    if (route.stop.load(std::memory_order_acquire)) return 0;
    route.deliver(Clock::now());
  }
}

void CALLBACK note_sched(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  auto& probe = *reinterpret_cast<std::atomic<SchedInfo*>*>(user);
  if (probe.load() == nullptr) probe = new SchedInfo(current_sched());
}

// A timer that keeps the service thread alive, so a callback timer starts on
// a thread already running and its start time is known to within a lock
// (where the service sets events too, as on Windows, the same for events;
// where an event wakes its own waiter, the keeper is idle and costs nothing).
// Its record is declared first, so it exists before the timer can fire.
struct KeepServiceAlive {
  std::atomic<SchedInfo*> noted{nullptr};
  UINT id = timeSetEvent(60000, 0, note_sched,
                         reinterpret_cast<DWORD_PTR>(&noted), TIME_PERIODIC);
  ~KeepServiceAlive() {
    timeKillEvent(id);
    delete noted.load();  // made if the timer ever fired
  }
};

template <typename Start, typename Stop>
CaseResult run_route(const char* name, const CaseOptions& options, Route& route,
                     Start start, Stop stop) {
  CaseResult result = new_result(name, options);
  route.log = options.log;
  if (route.log != nullptr) route.log->clear();  // a turn run again
  KeepServiceAlive keeper;
  timeBeginPeriod(1);
  const double cpu_before = process_cpu_us();
  route.last = expiries_of(options);
  route.start = Clock::now();
  const UINT id = start();
  // The schedule is taken from just before the start; a main thread held
  // off in between (a slice of ordinary work under load) would shift it and
  // show as lateness and drift of the route.
  result.start_pinned = Clock::now() - route.start <= kStartSlack;
  if (id != 0) {
    watch(
        options, route.start, cpu_before,
        [&] { return route.delivered.load(std::memory_order_acquire); },
        result);
    route.await_last();
    timeKillEvent(id);
    // Windows' timeKillEvent may return before the last callback has even
    // begun (it would write a Route that is gone), or while it runs.
    let_killed_deliveries_end(kill_waits_for_delivery(), &route.in_callback);
  }
  stop();
  if (id != 0) route.count(result);
  timeEndPeriod(1);
  result.take(route.lateness);
  result.thread_sched = route.sched.label();
  return result;
}

}  // namespace

void (*callback_test_hook)() = nullptr;

SchedInfo probe_service_sched() {
  std::atomic<SchedInfo*> probe{nullptr};
  const UINT id = timeSetEvent(
      1, 0, note_sched, reinterpret_cast<DWORD_PTR>(&probe), TIME_PERIODIC);
  if (id == 0) return SchedInfo{};  // no timer: nothing to read
  while (probe.load() == nullptr) Sleep(1);
  timeKillEvent(id);
  const SchedInfo s = *probe.load();
  delete probe.load();
  return s;
}

CaseResult run_floor(const CaseOptions& options, const SchedInfo& service,
                     bool least_latency) {
  CaseResult result =
      new_result(least_latency ? "floor" : "floor-deep", options);
  const int request = least_latency ? open_wake_latency_request() : -1;
  result.latency_request = request >= 0;
  Route route;
  route.log = options.log;
  if (route.log != nullptr) route.log->clear();
  route.last = expiries_of(options);
  route.start = Clock::now() + milliseconds(10);
  ScheduledThread floor(service, [&] {
    // As the service thread does while the routes hold 1 ms resolution.
    use_least_timer_slack();
    for (std::uint64_t k = 1; k <= route.last; ++k) {
      sleep_until(due_time(route.start, k));
      route.deliver(Clock::now());
    }
  });
  const double cpu_before = process_cpu_us();
  watch(
      options, route.start, cpu_before,
      [&] { return route.delivered.load(std::memory_order_acquire); }, result);
  floor.join();
  close_wake_latency_request(request);
  route.count(result);
  result.take(route.lateness);
  result.thread_sched = route.sched.label();
  return result;
}

CaseResult run_callback_route(const CaseOptions& options) {
  Route route;
  return run_route(
      "callback", options, route,
      [&] {
        return timeSetEvent(1, 1, on_bench_tick,
                            reinterpret_cast<DWORD_PTR>(&route), TIME_PERIODIC);
      },
      [] {});
}

CaseResult run_event_route(const CaseOptions& options) {
  Route route;
  route.merges = true;
  route.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const HANDLE thread =
      CreateThread(nullptr, 0, counting_main, &route, 0, nullptr);
  SetThreadPriority(thread, THREAD_PRIORITY_ABOVE_NORMAL);
  // CreateThread returns before its thread runs: the timer starts once the
  // waiter is there, or the first expiries of a loaded machine would merge
  // while it starts, and its start would count as the route's CPU.
  while (thread != nullptr && !route.counting.load(std::memory_order_acquire))
    Sleep(1);
  CaseResult result = run_route(
      "event", options, route,
      [&] {
        return timeSetEvent(1, 1, reinterpret_cast<LPTIMECALLBACK>(route.event),
                            0, TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
      },
      [&] {
        route.stop.store(true, std::memory_order_release);
        SetEvent(route.event);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
      });
  CloseHandle(route.event);
  return result;
}

long peak_resident_kib() { return peak_kib; }
