#include "explain.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numeric>
#include <utility>

namespace {

// The expiry handler wakes its thread at once: an expiry further back
// than this on the waking CPU did not make the wake.
constexpr std::int64_t kHandlerToWakeNs = 50'000;
// Interrupts that began this far before the due time are looked at.
constexpr std::int64_t kIrqLookBackNs = 1'000'000;

using Indices = std::vector<std::size_t>;

// The events indexed three ways: each thread's switches and wakes, and
// every CPU's events in order.
struct Index {
  const std::vector<TraceEvent>& events;
  std::map<long, Indices> switches, wakes;
  std::vector<Indices> by_cpu;

  Index(const std::vector<TraceEvent>& all,
        const std::vector<Delivery>& deliveries)
      : events(all) {
    std::set<long> tids;
    for (const auto& d : deliveries) tids.insert(d.tid);
    for (std::size_t i = 0; i < all.size(); ++i) {
      const TraceEvent& e = all[i];
      if (e.cpu >= 0) {
        if (by_cpu.size() <= static_cast<std::size_t>(e.cpu))
          by_cpu.resize(static_cast<std::size_t>(e.cpu) + 1);
        by_cpu[static_cast<std::size_t>(e.cpu)].push_back(i);
      }
      if (e.kind == TraceKind::kSwitch) {
        if (tids.count(e.pid)) switches[e.pid].push_back(i);
        if (e.prev_pid != e.pid && tids.count(e.prev_pid))
          switches[e.prev_pid].push_back(i);
      } else if (e.kind == TraceKind::kWakeup && tids.count(e.pid)) {
        wakes[e.pid].push_back(i);
      }
    }
  }

  // The last of the indices whose event is at or before ns; npos if none.
  std::size_t last_at(const Indices& list, std::int64_t ns) const {
    const auto it = std::upper_bound(
        list.begin(), list.end(), ns,
        [&](std::int64_t t, std::size_t i) { return t < events[i].ns; });
    return it == list.begin() ? npos
                              : static_cast<std::size_t>(it - list.begin() - 1);
  }

  const Indices& cpu(int c) const {
    static const Indices none;
    return c >= 0 && static_cast<std::size_t>(c) < by_cpu.size()
               ? by_cpu[static_cast<std::size_t>(c)]
               : none;
  }

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
};

// A span the thread spent off the CPU, runnable, and the CPU it came back
// on.
struct OffSpan {
  std::int64_t from, to;
  int cpu;
};

// One delivery's reading of the trace.
struct Reading {
  bool explained = false, clamped = false;
  Split split;
  std::vector<OffSpan> off;
  int cpu = -1;       // the CPU of the last switch-in
  int wake_cpu = -1;  // where the expiry handler ran
  std::int64_t timer_end = 0;
};

// Where the thread's wake for this delivery ends the timer stage: the
// expiry handler just before the wake on the waking CPU, or the wake
// itself; the due time when the thread was not woken after it.
std::int64_t timer_end_of(const Index& x, const Delivery& d, Reading& r) {
  const auto found = x.wakes.find(d.tid);
  if (found == x.wakes.end()) return d.due_ns;
  const std::size_t w = x.last_at(found->second, d.record_ns);
  if (w == Index::npos) return d.due_ns;
  const TraceEvent& wake = x.events[found->second[w]];
  if (wake.ns < d.due_ns) return d.due_ns;
  r.wake_cpu = wake.cpu;
  const Indices& on_cpu = x.cpu(wake.cpu);
  const std::size_t at = x.last_at(on_cpu, wake.ns);
  for (std::size_t k = at; k != Index::npos && k-- > 0;) {
    const TraceEvent& e = x.events[on_cpu[k]];
    if (wake.ns - e.ns > kHandlerToWakeNs) break;
    if (e.kind == TraceKind::kExpiry) {
      if (e.ns >= d.due_ns) return e.ns;
      r.clamped = true;  // the handler before the due time: clocks disagree
      return d.due_ns;
    }
    if (e.kind == TraceKind::kWakeup || e.kind == TraceKind::kSwitch) break;
  }
  return wake.ns;
}

Reading read_delivery(const Index& x, const Delivery& d) {
  Reading r;
  const auto found = x.switches.find(d.tid);
  if (found == x.switches.end()) return r;
  const Indices& sw = found->second;
  const std::size_t last = x.last_at(sw, d.record_ns);
  // Recorded while the trace shows the thread off the CPU: events were lost.
  if (last == Index::npos || x.events[sw[last]].pid != d.tid) return r;
  r.explained = true;
  r.cpu = x.events[sw[last]].cpu;
  std::int64_t start = timer_end_of(x, d, r);
  if (start > d.record_ns) {
    r.clamped = true;
    start = d.record_ns;
  }
  r.timer_end = start;
  // The thread's time on the CPU from there to the record; the rest it
  // waited, runnable.
  const std::size_t before = x.last_at(sw, start);
  bool on = before != Index::npos && x.events[sw[before]].pid == d.tid;
  std::int64_t since = start, ours = 0;
  for (std::size_t k = before == Index::npos ? 0 : before + 1; k <= last; ++k) {
    const TraceEvent& e = x.events[sw[k]];
    const bool now_on = e.pid == d.tid;
    if (on && !now_on) ours += e.ns - since;
    if (!on && now_on) r.off.push_back({since, e.ns, e.cpu});
    if (on != now_on) since = e.ns;
    on = now_on;
  }
  assert(on);
  ours += d.record_ns - since;
  r.split.timer = start - d.due_ns;
  r.split.ours = ours;
  r.split.wake_to_run = (d.record_ns - start) - ours;
  return r;
}

void add_holder(std::vector<Holder>& holders, const TraceEvent& e,
                std::int64_t ns, const std::set<long>& ours) {
  if (ns <= 0) return;
  for (auto& h : holders) {
    if (h.pid == e.pid && (e.pid != 0 || h.comm == e.comm)) {
      h.ns += ns;
      return;
    }
  }
  holders.push_back({e.comm, e.pid, e.prio, "", ns, ours.count(e.pid) != 0});
}

// Who ran on the CPU while the thread waited for it.
std::vector<Holder> holders_of(const Index& x, const Reading& r,
                               const std::set<long>& ours) {
  std::vector<Holder> holders;
  for (const OffSpan& span : r.off) {
    const Indices& on_cpu = x.cpu(span.cpu);
    std::size_t k = x.last_at(on_cpu, span.from);
    // The task on the CPU when the span began: the last switch's next.
    const TraceEvent* current = nullptr;
    for (std::size_t j = k; j != Index::npos; --j) {
      const TraceEvent& e = x.events[on_cpu[j]];
      if (e.kind == TraceKind::kSwitch) {
        current = &e;
        break;
      }
      if (j == 0) break;
    }
    std::int64_t since = span.from;
    for (k = k == Index::npos ? 0 : k + 1; k < on_cpu.size(); ++k) {
      const TraceEvent& e = x.events[on_cpu[k]];
      if (e.ns > span.to) break;
      if (e.kind != TraceKind::kSwitch) continue;
      if (current != nullptr) add_holder(holders, *current, e.ns - since, ours);
      current = &e;
      since = e.ns;
    }
    if (current != nullptr && current->pid != 0 &&
        ours.count(current->pid) == 0 && since < span.to) {
      add_holder(holders, *current, span.to - since, ours);
    }
  }
  std::sort(holders.begin(), holders.end(),
            [](const Holder& a, const Holder& b) { return a.ns > b.ns; });
  return holders;
}

// The interrupts and softirqs on the CPU that overlap the delivery's
// window.
std::vector<IrqSpan> irqs_of(const Index& x, int cpu, const Delivery& d) {
  std::vector<IrqSpan> spans;
  std::vector<IrqSpan> open;
  for (const std::size_t i : x.cpu(cpu)) {
    const TraceEvent& e = x.events[i];
    if (e.ns < d.due_ns - kIrqLookBackNs) continue;
    if (e.ns > d.record_ns) break;
    const bool soft =
        e.kind == TraceKind::kSoftirqEntry || e.kind == TraceKind::kSoftirqExit;
    if (e.kind == TraceKind::kIrqEntry || e.kind == TraceKind::kSoftirqEntry) {
      open.push_back(
          {soft, e.pid, soft ? softirq_name(e.pid) : e.comm, e.ns, 0});
    } else if (e.kind == TraceKind::kIrqExit ||
               e.kind == TraceKind::kSoftirqExit) {
      for (std::size_t k = open.size(); k-- > 0;) {
        if (open[k].softirq != soft || open[k].number != e.pid) continue;
        IrqSpan s = open[k];
        s.ns = e.ns - s.start_ns;
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(k));
        if (e.ns >= d.due_ns) spans.push_back(s);
        break;
      }
    }
  }
  for (IrqSpan s : open) {  // still running when the tick was recorded
    s.ns = d.record_ns - s.start_ns;
    spans.push_back(s);
  }
  return spans;
}

// The idle state the CPU was in when the expiry came: the last cpu_idle
// entry before the handler, unless it had left idle since (-1); -2 when
// the trace holds no idle change of that CPU to tell.
int idle_state_of(const Index& x, int cpu, std::int64_t at) {
  const Indices& on_cpu = x.cpu(cpu);
  for (std::size_t k = x.last_at(on_cpu, at); k != Index::npos; --k) {
    const TraceEvent& e = x.events[on_cpu[k]];
    if (e.kind == TraceKind::kIdle) return e.pid;
    if (k == 0) break;
  }
  for (const std::size_t i : on_cpu) {
    if (x.events[i].kind == TraceKind::kIdle) return -1;
  }
  return -2;
}

LateTick detail(const Index& x, const Delivery& d, const Reading& r,
                const std::set<long>& ours) {
  LateTick t;
  t.delivery = d;
  t.split = r.split;
  t.cpu = r.cpu;
  const std::int64_t stages[] = {r.split.timer, r.split.wake_to_run,
                                 r.split.ours};
  const auto largest = static_cast<std::size_t>(
      std::max_element(std::begin(stages), std::end(stages)) -
      std::begin(stages));
  t.stage = kStageNames[largest];
  t.holders = holders_of(x, r, ours);
  t.irqs = irqs_of(x, r.cpu, d);
  t.idle_state =
      idle_state_of(x, r.wake_cpu >= 0 ? r.wake_cpu : r.cpu, r.timer_end);
  std::int64_t held_by_ours = 0;
  for (const auto& h : t.holders) held_by_ours += h.ours ? h.ns : 0;
  // Ours: the time went in our code, or our own threads held the CPU for
  // most of the wait.
  t.ours = largest == 2 || (largest == 1 && 2 * held_by_ours > stages[1]);
  return t;
}

std::int64_t nearest_rank(std::vector<std::int64_t>& sorted, double q) {
  const auto n = static_cast<double>(sorted.size());
  const auto rank = static_cast<std::size_t>(std::ceil(q * n));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

const char* softirq_name(int vector) {
  static constexpr const char* kNames[] = {
      "HI",       "TIMER",   "NET_TX", "NET_RX",  "BLOCK",
      "IRQ_POLL", "TASKLET", "SCHED",  "HRTIMER", "RCU"};
  return vector >= 0 && vector < 10 ? kNames[vector] : "softirq";
}

TurnSplits split_deliveries(const std::vector<TraceEvent>& events,
                            const std::vector<Delivery>& deliveries,
                            const std::set<long>& ours, std::size_t keep_worst,
                            std::int64_t above_ns) {
  TurnSplits out;
  const Index x(events, deliveries);
  std::vector<std::pair<std::int64_t, std::size_t>> order;  // lateness, at
  std::vector<Reading> readings;
  for (const Delivery& d : deliveries) {
    Reading r = read_delivery(x, d);
    if (!r.explained) {
      ++out.unexplained;
      readings.push_back(std::move(r));
      continue;
    }
    if (r.clamped) ++out.clamped;
    out.splits.push_back(r.split);
    order.emplace_back(r.split.lateness(), readings.size());
    readings.push_back(std::move(r));
  }
  std::sort(order.begin(), order.end(), std::greater<>());
  for (std::size_t k = 0; k < order.size(); ++k) {
    const bool beyond = above_ns >= 0 && order[k].first > above_ns;
    if (k >= keep_worst && !beyond) break;
    out.late.push_back(detail(x, deliveries[order[k].second],
                              readings[order[k].second], ours));
  }
  return out;
}

StageFigures figures_of(std::vector<std::int64_t> ns) {
  if (ns.empty()) return {};
  std::sort(ns.begin(), ns.end());
  return {static_cast<double>(nearest_rank(ns, 0.50)) / 1000.0,
          static_cast<double>(nearest_rank(ns, 0.99)) / 1000.0,
          static_cast<double>(ns.back()) / 1000.0};
}

std::optional<double> paired_ours_p99_excess(const RouteExplain& route,
                                             const RouteExplain& floor) {
  std::vector<double> excess;
  for (const auto& [number, us] : route.turn_ours_p99) {
    const auto f = floor.turn_ours_p99.find(number);
    if (f != floor.turn_ours_p99.end()) excess.push_back(us - f->second);
  }
  if (excess.empty()) return std::nullopt;
  std::sort(excess.begin(), excess.end());
  // The middle pair's mean where the count is even: a figure that moves by
  // neither side's pick.
  const std::size_t n = excess.size();
  return n % 2 == 1 ? excess[n / 2] : (excess[n / 2 - 1] + excess[n / 2]) / 2;
}

void RouteExplain::add(long number, TurnSplits turn) {
  if (!turn.splits.empty()) {
    std::vector<std::int64_t> ours;
    ours.reserve(turn.splits.size());
    for (const auto& s : turn.splits) ours.push_back(s.ours);
    turn_ours_p99[number] = figures_of(std::move(ours)).p99;
  }
  splits.insert(splits.end(), turn.splits.begin(), turn.splits.end());
  for (auto& t : turn.late) late.push_back(std::move(t));
  unexplained += turn.unexplained;
  clamped += turn.clamped;
}

std::int64_t RouteExplain::bound_ns(double above_us) const {
  if (above_us >= 0) return std::llround(above_us * 1000.0);
  std::vector<std::int64_t> all;
  all.reserve(splits.size());
  for (const auto& s : splits) all.push_back(s.lateness());
  if (all.empty()) return 0;
  std::sort(all.begin(), all.end());
  return nearest_rank(all, 0.999);
}

std::vector<LateTick> RouteExplain::beyond(double above_us) const {
  const std::int64_t bound = bound_ns(above_us);
  std::vector<LateTick> out;
  for (const auto& t : late) {
    if (t.split.lateness() > bound) out.push_back(t);
  }
  std::sort(out.begin(), out.end(), [](const LateTick& a, const LateTick& b) {
    return a.split.lateness() > b.split.lateness();
  });
  return out;
}

StageFigures RouteExplain::stage(std::size_t which) const {
  std::vector<std::int64_t> ns;
  ns.reserve(splits.size());
  for (const auto& s : splits)
    ns.push_back(which == 0 ? s.timer : which == 1 ? s.wake_to_run : s.ours);
  return figures_of(std::move(ns));
}

StageFigures RouteExplain::lateness() const {
  std::vector<std::int64_t> ns;
  ns.reserve(splits.size());
  for (const auto& s : splits) ns.push_back(s.lateness());
  return figures_of(std::move(ns));
}

StageFigures RouteExplain::recorded() const {
  return figures_of(recorded_lateness);
}

StageFigures RouteExplain::untraced() const {
  return figures_of(untraced_lateness);
}
