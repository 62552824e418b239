#include "scale.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <queue>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench_platform.h"
#include "cases.h"
#include "killed_deliveries.h"
#include "latency_histogram.h"
#include "platform.h"
#include "progress.h"
#include "run_info.h"
#include "scale_report.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The storm: a normal thread starts this many timers, then stops them all,
// over and over; their period is long enough that none of them fires.
constexpr int kStormTimers = 1100;
constexpr UINT kStormPeriodMs = 10000;
// Time between the start of a case's setup and its first window, so the
// windows are known before any timer fires; setup is timed apart.
constexpr milliseconds kLeadIn{250};
// After the last window, for the deliveries due in it that are on their way.
constexpr milliseconds kSettle{50};

// Each timer's period at count n. Callback timers tick every 1 ms at every
// count: one thread delivers them all, as busy as the floor's thread. An
// event's period is 1 ms up to 100 events, then longer, so that their
// waiters (and the floor's threads) add up to at most 100 wakes a
// millisecond.
int period_ms(const char* scale_case, int count) {
  return std::string_view(scale_case) == "events" ? std::max(1, count / 100)
                                                  : 1;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// One periodic schedule and the lateness of what answered it, kept by the
// one thread that delivers it. Expiries due from `from` are counted, in a
// first window before `split` and a second one up to `end`.
struct Track {
  Clock::time_point start, from, split, end;
  Clock::duration period{};
  std::uint64_t answered = 0;  // expiries answered so far
  std::uint64_t delivered[2] = {0, 0};
  std::vector<float> late_us[2];       // capacity set before the run
  std::atomic<int>* active = nullptr;  // a callback runs (callbacks only)

  Clock::time_point due(std::uint64_t k) const {
    return start + period * static_cast<Clock::rep>(k);
  }
  std::uint64_t due_by(Clock::time_point t) const {
    return t <= start ? 0 : static_cast<std::uint64_t>((t - start) / period);
  }
  void set_windows(Clock::time_point first, Clock::time_point second,
                   Clock::time_point last) {
    from = first;
    split = second;
    end = last;
    for (auto* w : {&late_us[0], &late_us[1]})
      w->reserve(
          static_cast<std::size_t>(2 * (due_by(last) - due_by(first)) + 16));
  }
  // A delivery at now. It answers one expiry or, where deliveries merge
  // (an event's wake), every expiry due by now; a wake before the next
  // expiry is due answers none.
  void deliver(Clock::time_point now, bool merges) {
    const Clock::time_point first = due(answered + 1);
    if (merges && first > now) return;
    answered = merges ? due_by(now) : answered + 1;
    if (first < from || first > end) return;
    const int w = first <= split ? 0 : 1;
    ++delivered[w];
    auto& late = late_us[w];
    if (late.size() < late.capacity()) {
      late.push_back(
          std::chrono::duration<float, std::micro>(now - first).count());
    }
  }
};

// The figures of window w (0 or 1) over every track.
ScaleFigures summarize(const std::vector<Track>& tracks, int w,
                       ScaleFigures f) {
  LatencyHistogram h;
  for (const auto& t : tracks) {
    const auto ws = static_cast<std::size_t>(w);
    f.due += w == 0 ? t.due_by(t.split) - t.due_by(t.from)
                    : t.due_by(t.end) - t.due_by(t.split);
    f.delivered += t.delivered[ws];
    for (float us : t.late_us[ws])
      h.add(std::chrono::nanoseconds(std::llround(us * 1000.0f)));
  }
  f.p50_us = h.percentile_us(0.50);
  f.p99_us = h.percentile_us(0.99);
  f.max_us = static_cast<double>(h.max().count()) / 1000.0;
  f.early = h.early();
  return f;
}

double cpu_per(double cpu_us, std::uint64_t deliveries) {
  return deliveries > 0 ? cpu_us / static_cast<double>(deliveries) : -1;
}

// The schedules of `model`, each at the same place against a window from
// `first` as the model's against its own, so that both have the same
// expiries due; each answered up to the window's start.
std::vector<Track> same_schedules(const std::vector<Track>& model,
                                  Clock::time_point first,
                                  Clock::time_point end) {
  std::vector<Track> tracks(model.size());
  for (std::size_t i = 0; i < model.size(); ++i) {
    tracks[i].start = first + (model[i].start - model[i].from);
    tracks[i].period = model[i].period;
    tracks[i].set_windows(first, end, end);
    tracks[i].answered = tracks[i].due_by(first);
  }
  return tracks;
}

void CALLBACK on_scale_tick(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  auto& t = *reinterpret_cast<Track*>(user);
  t.active->store(1, std::memory_order_relaxed);
  t.deliver(Clock::now(), false);
  t.active->store(0, std::memory_order_release);
}

void CALLBACK on_storm_tick(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

// Storms until `end`: kStormTimers starts, then as many stops. Returns the
// calls made and the time they took, in us.
std::pair<std::uint64_t, double> storm_until(Clock::time_point end) {
  std::vector<UINT> ids(kStormTimers);
  std::uint64_t calls = 0;
  double spent_us = 0;
  while (Clock::now() < end) {
    const auto begin = Clock::now();
    for (auto& id : ids)
      id = timeSetEvent(kStormPeriodMs, 1, on_storm_tick, 0, TIME_PERIODIC);
    for (const UINT id : ids) {
      if (id != 0) timeKillEvent(id);
    }
    spent_us += ms_between(begin, Clock::now()) * 1000.0;
    calls += 2 * ids.size();
  }
  return {calls, spent_us};
}

ScaleFigures figures(const char* scale_case, const char* route, int count) {
  ScaleFigures f;
  f.scale_case = scale_case;
  f.route = route;
  f.count = count;
  f.period_ms = period_ms(scale_case, count);
  return f;
}

// N callback timers: a calm window, then one with a storm beside them.
// Returns the timers' schedules, for the floor.
std::vector<Track> run_callbacks(int n, Clock::duration window,
                                 std::vector<ScaleFigures>& rows) {
  std::vector<Track> tracks(static_cast<std::size_t>(n));
  std::vector<UINT> ids(tracks.size());
  std::atomic<int> active{0};
  timeBeginPeriod(1);
  const auto setup_start = Clock::now();
  const auto from = setup_start + kLeadIn, split = from + window,
             end = split + window;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    Track& t = tracks[i];
    t.period = milliseconds(period_ms("callbacks", n));
    t.active = &active;
    t.start = Clock::now();
    t.set_windows(from, split, end);
    t.start = Clock::now();
    ids[i] = timeSetEvent(static_cast<UINT>(period_ms("callbacks", n)), 1,
                          on_scale_tick, reinterpret_cast<DWORD_PTR>(&t),
                          TIME_PERIODIC);
  }
  const double setup_ms = ms_between(setup_start, Clock::now());
  std::pair<std::uint64_t, double> storm;
  std::thread stormer([&] {
    sleep_until(split);
    storm = storm_until(end);
  });
  sleep_until(from);
  const double cpu_from = process_cpu_us();
  sleep_until(split);
  const double cpu_split = process_cpu_us();
  sleep_until(end + kSettle);
  stormer.join();
  for (const UINT id : ids) {
    if (id != 0) timeKillEvent(id);
  }
  let_killed_deliveries_end(kill_waits_for_delivery(), &active);
  timeEndPeriod(1);

  ScaleFigures calm = summarize(tracks, 0, figures("callbacks", "callback", n));
  calm.cpu_us = cpu_per(cpu_split - cpu_from, calm.delivered);
  calm.setup_ms = setup_ms;
  rows.push_back(calm);
  // The same timers with a storm beside them: the calm window above is
  // their lateness just before it.
  ScaleFigures during = summarize(tracks, 1, figures("storm", "during", n));
  during.storm_calls = storm.first;
  during.storm_call_us =
      storm.first > 0 ? storm.second / static_cast<double>(storm.first) : 0;
  rows.push_back(during);
  return tracks;
}

// One thread at the service's scheduling, sleeping to every schedule of
// `model` in turn, earliest first.
void run_callback_floor(const std::vector<Track>& model,
                        const SchedInfo& service, Clock::duration window,
                        std::vector<ScaleFigures>& rows) {
  const auto from = Clock::now() + kLeadIn, end = from + window;
  std::vector<Track> tracks = same_schedules(model, from, end);
  ScheduledThread floor(service, [&] {
    use_least_timer_slack();
    using Next = std::pair<Clock::time_point, std::size_t>;
    std::priority_queue<Next, std::vector<Next>, std::greater<>> next;
    for (std::size_t i = 0; i < tracks.size(); ++i)
      next.emplace(tracks[i].due(tracks[i].answered + 1), i);
    while (next.top().first <= end) {
      const auto [due, i] = next.top();
      next.pop();
      sleep_until(due);
      tracks[i].deliver(Clock::now(), false);
      next.emplace(tracks[i].due(tracks[i].answered + 1), i);
    }
  });
  sleep_until(from);
  const double cpu_from = process_cpu_us();
  floor.join();
  const double cpu_end = process_cpu_us();
  ScaleFigures f = summarize(
      tracks, 0, figures("callbacks", "floor", static_cast<int>(model.size())));
  f.cpu_us = cpu_per(cpu_end - cpu_from, f.delivered);
  rows.push_back(f);
}

// An event with its own timer, and the raised thread that waits on it.
struct Waiter {
  Track track;
  HANDLE event = nullptr;
  HANDLE thread = nullptr;
  UINT timer = 0;
  const std::atomic<bool>* stop = nullptr;
};

DWORD WINAPI wait_and_note(LPVOID parameter) {
  auto& w = *static_cast<Waiter*>(parameter);
  for (;;) {
    WaitForSingleObject(w.event, INFINITE);
    if (w.stop->load(std::memory_order_acquire)) return 0;
    w.track.deliver(Clock::now(), true);
  }
}

DWORD WINAPI sleep_and_note(LPVOID parameter) {
  auto& t = *static_cast<Track*>(parameter);
  use_least_timer_slack();
  for (std::uint64_t k = t.answered + 1; t.due(k) <= t.end; ++k) {
    sleep_until(t.due(k));
    t.deliver(Clock::now(), false);
  }
  return 0;
}

HANDLE start_raised(LPTHREAD_START_ROUTINE body, void* parameter) {
  const HANDLE thread = CreateThread(nullptr, 0, body, parameter, 0, nullptr);
  if (thread != nullptr)
    SetThreadPriority(thread, THREAD_PRIORITY_ABOVE_NORMAL);
  return thread;
}

void end_thread(HANDLE thread) {
  if (thread == nullptr) return;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

std::vector<Track> run_events(int n, Clock::duration window,
                              std::vector<ScaleFigures>& rows) {
  std::vector<Waiter> waiters(static_cast<std::size_t>(n));
  std::atomic<bool> stop{false};
  timeBeginPeriod(1);
  const auto setup_start = Clock::now();
  const auto from = setup_start + kLeadIn, end = from + window;
  for (auto& w : waiters) {
    w.stop = &stop;
    w.track.period = milliseconds(period_ms("events", n));
    w.track.start = Clock::now();
    w.track.set_windows(from, end, end);
    w.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    w.thread = start_raised(wait_and_note, &w);
    // A waiter reads its track only once the timer has set its event.
    w.track.start = Clock::now();
    w.timer = timeSetEvent(static_cast<UINT>(period_ms("events", n)), 1,
                           reinterpret_cast<LPTIMECALLBACK>(w.event), 0,
                           TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
  }
  const double setup_ms = ms_between(setup_start, Clock::now());
  sleep_until(from);
  const double cpu_from = process_cpu_us();
  sleep_until(end);
  const double cpu_end = process_cpu_us();
  sleep_until(end + kSettle);
  stop.store(true, std::memory_order_release);
  std::vector<Track> tracks;
  tracks.reserve(waiters.size());
  for (auto& w : waiters) {
    if (w.timer != 0) timeKillEvent(w.timer);
    SetEvent(w.event);
    end_thread(w.thread);
    CloseHandle(w.event);
    tracks.push_back(std::move(w.track));
  }
  timeEndPeriod(1);
  ScaleFigures f = summarize(tracks, 0, figures("events", "event", n));
  f.cpu_us = cpu_per(cpu_end - cpu_from, f.delivered);
  f.setup_ms = setup_ms;
  rows.push_back(f);
  return tracks;
}

// N raised threads, each sleeping to one schedule of `model`.
void run_event_floor(const std::vector<Track>& model, Clock::duration window,
                     std::vector<ScaleFigures>& rows) {
  const auto setup_start = Clock::now();
  const auto from = setup_start + kLeadIn, end = from + window;
  std::vector<Track> tracks = same_schedules(model, from, end);
  std::vector<HANDLE> threads;
  threads.reserve(tracks.size());
  for (auto& t : tracks) threads.push_back(start_raised(sleep_and_note, &t));
  const double setup_ms = ms_between(setup_start, Clock::now());
  sleep_until(from);
  const double cpu_from = process_cpu_us();
  sleep_until(end);
  const double cpu_end = process_cpu_us();
  for (const HANDLE thread : threads) end_thread(thread);
  ScaleFigures f = summarize(
      tracks, 0, figures("events", "floor", static_cast<int>(model.size())));
  f.cpu_us = cpu_per(cpu_end - cpu_from, f.delivered);
  f.setup_ms = setup_ms;
  rows.push_back(f);
}

// Progress on stderr, a line a count: nothing with --quiet, nor off a
// terminal unless --progress asks for it.
void show_progress(const ScaleOptions& o, std::size_t done) {
  if (o.quiet || !(o.progress || stderr_is_terminal())) return;
  std::fprintf(stderr, "[tick_bench] scale: N=%d; %zu of %zu counts done\n",
               o.counts[done], done, o.counts.size());
}

// The crowd: kCrowdWaiters threads wait without limit on one auto-reset
// event, a kCrowdPeriodMs timer sets it (when `timed`), and a normal thread
// calls SetEvent every millisecond (when `sets`).
constexpr int kCrowdWaiters = 300;
constexpr UINT kCrowdPeriodMs = 10;

struct Crowd {
  HANDLE event = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> releases{0};
};

DWORD WINAPI wait_in_crowd(LPVOID parameter) {
  auto& c = *static_cast<Crowd*>(parameter);
  for (;;) {
    WaitForSingleObject(c.event, INFINITE);
    if (c.stop.load(std::memory_order_acquire)) return 0;
    c.releases.fetch_add(1, std::memory_order_relaxed);
  }
}

// Calls SetEvent every millisecond until `end`, each call's time into
// `took`; returns the calls made.
std::uint64_t set_until(HANDLE event, Clock::time_point end,
                        LatencyHistogram& took) {
  std::uint64_t sets = 0;
  while (Clock::now() < end) {
    const auto before = Clock::now();
    SetEvent(event);
    took.add(Clock::now() - before);
    ++sets;
    Sleep(1);
  }
  return sets;
}

void run_crowd(bool timed, bool sets, Clock::duration window,
               std::vector<ScaleFigures>& rows) {
  Crowd c;
  c.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::vector<HANDLE> threads;
  threads.reserve(kCrowdWaiters);
  for (int i = 0; i < kCrowdWaiters; ++i)
    threads.push_back(CreateThread(nullptr, 0, wait_in_crowd, &c, 0, nullptr));
  timeBeginPeriod(1);
  // The window, and the sets, begin once every waiter has blocked and
  // heard of the timer.
  const auto start = Clock::now(), from = start + kLeadIn, end = from + window;
  const UINT timer =
      timed ? timeSetEvent(kCrowdPeriodMs, 1,
                           reinterpret_cast<LPTIMECALLBACK>(c.event), 0,
                           TIME_PERIODIC | TIME_CALLBACK_EVENT_SET)
            : 0;
  sleep_until(from);
  LatencyHistogram took;
  const double cpu_from = process_cpu_us();
  const long long switches_from = process_context_switches();
  const std::uint64_t releases_from = c.releases.load();
  const std::uint64_t made = sets ? set_until(c.event, end, took) : 0;
  sleep_until(end);
  const double cpu_end = process_cpu_us();
  const long long switches_end = process_context_switches();
  const std::uint64_t in_window = c.releases.load() - releases_from;
  if (timer != 0) timeKillEvent(timer);
  const auto killed = Clock::now();
  sleep_until(killed + kSettle);  // for the releases on their way
  c.stop.store(true, std::memory_order_release);
  for (std::size_t i = 0; i < threads.size(); ++i) SetEvent(c.event);
  for (const HANDLE thread : threads) end_thread(thread);
  CloseHandle(c.event);
  timeEndPeriod(1);

  ScaleFigures f = figures(
      "crowd", timed ? (sets ? "timer+sets" : "timer") : "sets", kCrowdWaiters);
  f.period_ms = timed ? static_cast<int>(kCrowdPeriodMs) : 0;
  // Over the whole run, at most this many releases: every expiry due by
  // the kill, and every set.
  f.due = made;
  if (timer != 0)
    f.due += static_cast<std::uint64_t>((killed - start) /
                                        milliseconds(kCrowdPeriodMs));
  f.delivered = c.releases.load();
  f.early = f.delivered > f.due ? f.delivered - f.due : 0;
  f.p50_us = f.p99_us = f.max_us = -1;
  f.cpu_us = cpu_per(cpu_end - cpu_from, in_window);
  if (sets) {
    f.sets_per_s = static_cast<double>(made) /
                   std::chrono::duration<double>(window).count();
    f.set_p99_us = took.percentile_us(0.99);
  }
  if (switches_from >= 0 && in_window > 0)
    f.switches = static_cast<double>(switches_end - switches_from) /
                 static_cast<double>(in_window);
  rows.push_back(f);
}

}  // namespace

int run_scale(const ScaleOptions& options) {
  RunInfo info = describe_tool_and_host();
  info.command_line = options.command_line;
  const auto began = Clock::now();
  const SchedInfo service = probe_service_sched();
  const Clock::duration window = std::chrono::seconds(options.seconds);
  std::vector<ScaleFigures> rows;
  for (std::size_t i = 0; i < options.counts.size(); ++i) {
    const int n = options.counts[i];
    show_progress(options, i);
    const auto callbacks = run_callbacks(n, window, rows);
    // The floors hold the least wake-up latency, as the routes' held
    // period does: the machine's limit, not its deep idle.
    int request = open_wake_latency_request();
    run_callback_floor(callbacks, service, window, rows);
    close_wake_latency_request(request);
    const auto events = run_events(n, window, rows);
    request = open_wake_latency_request();
    run_event_floor(events, window, rows);
    close_wake_latency_request(request);
  }
  if (!options.quiet && (options.progress || stderr_is_terminal()))
    std::fprintf(stderr, "[tick_bench] scale: a crowd of %d waiters\n",
                 kCrowdWaiters);
  run_crowd(true, true, window, rows);
  run_crowd(false, true, window, rows);
  run_crowd(true, false, window, rows);
  info.end_time = utc_now();
  info.duration_s = std::chrono::duration<double>(Clock::now() - began).count();
  const auto targets = judge_scale(rows);
  bool written =
      options.json ? print_scale_json(stdout, rows, targets, options.seconds,
                                      options.counts, info)
                   : print_scale_table(stdout, rows, targets, options.seconds);
  written = std::fflush(stdout) == 0 && written;
  if (!written) {
    std::fprintf(stderr, "tick_bench: cannot write the results\n");
    return 3;
  }
  if (options.check) {
    for (const auto& t : targets) {
      if (!t.met) return 1;
    }
  }
  return 0;
}
