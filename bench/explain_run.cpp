#include "explain_run.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <set>
#include <utility>

#include "bench_platform.h"
#include "explain_fixture.h"

namespace {

// A turn's deliveries fit many times over: one a millisecond.
constexpr std::size_t kLogCapacity = 4096;
// Late ticks detailed per turn and route; the case's bound picks among them.
constexpr std::size_t kKeptPerTurn = 32;

}  // namespace

Explainer::Explainer(std::vector<std::string> route_names, double above_us)
    : names_(std::move(route_names)), above_us_(above_us) {
  for (std::size_t i = 0; i < names_.size(); ++i)
    logs_.push_back(std::make_unique<DeliveryLog>(kLogCapacity));
}

bool Explainer::open(const std::vector<int>& cpus, std::string& error) {
  return session_.open(cpus, error);
}

bool Explainer::begin_turn(long turn) {
  turn_ = turn;
  traced_ = turn % 2 == 0;
  for (auto& l : logs_) l->clear();
  witness_ = static_cast<std::size_t>(-1);
  if (traced_) traced_ = session_.enable();
  return traced_;
}

DeliveryLog* Explainer::log(std::size_t which) {
  return which < logs_.size() ? logs_[which].get() : nullptr;
}

void Explainer::note_witness(std::size_t which, CyclictestWakes wakes) {
  if (which >= logs_.size()) return;
  witness_ = which;
  witness_wakes_ = std::move(wakes);
}

// Fills the witness's log from its wakes: matched to the trace's sleeps in
// a traced turn, its lateness alone in an untraced one (for the cost of
// tracing). Returns how many wakes the trace could not match.
std::uint64_t Explainer::log_witness() {
  if (witness_ >= logs_.size()) return 0;
  DeliveryLog& log = *logs_[witness_];
  const CyclictestWakes& w = witness_wakes_;
  if (!traced_) {
    for (const std::int64_t ns : w.latency_ns) log.add(0, ns, w.tid);
    return 0;
  }
  const auto matched = cyclictest_deliveries(events_, w);
  for (const auto& d : matched) log.add(d.due_ns, d.record_ns, d.tid);
  return w.latency_ns.size() - matched.size();
}

RouteExplain& Explainer::route(std::size_t which, const std::string& condition,
                               bool realtime) {
  for (auto& r : routes_) {
    if (r.route == names_[which] && r.condition == condition &&
        r.realtime == realtime)
      return r;
  }
  RouteExplain& r = routes_.emplace_back();
  r.route = names_[which];
  r.condition = condition;
  r.realtime = realtime;
  return r;
}

void Explainer::end_turn(const std::string& condition, bool realtime) {
  std::uint64_t lost = 0;
  events_.clear();
  if (traced_) {
    session_.disable();
    if (!session_.drain(events_, lost)) events_.clear();
  }
  const std::uint64_t witness_unmatched = log_witness();
  if (traced_ && !record_path_.empty() && !record_written_) record_turn();
  std::set<long> ours{own_pid(), own_thread_id()};
  for (std::size_t k = 0; k < logs_.size(); ++k) {
    if (k == witness_) continue;  // cyclictest's thread is not ours
    for (const auto& d : logs_[k]->entries()) ours.insert(d.tid);
  }
  const std::int64_t above =
      above_us_ >= 0 ? std::llround(above_us_ * 1000.0) : -1;
  for (std::size_t k = 0; k < logs_.size(); ++k) {
    const auto& entries = logs_[k]->entries();
    const std::uint64_t unmatched = k == witness_ ? witness_unmatched : 0;
    if (entries.empty() && unmatched == 0) continue;
    RouteExplain& r = route(k, condition, realtime);
    r.unexplained += unmatched;
    if (!traced_) {
      for (const auto& d : entries)
        r.untraced_lateness.push_back(d.record_ns - d.due_ns);
      continue;
    }
    if (k == witness_) {
      r.recorded_lateness.insert(r.recorded_lateness.end(),
                                 witness_wakes_.latency_ns.begin(),
                                 witness_wakes_.latency_ns.end());
    } else {
      for (const auto& d : entries)
        r.recorded_lateness.push_back(d.record_ns - d.due_ns);
    }
    TurnSplits turn =
        split_deliveries(events_, entries, ours, kKeptPerTurn, above);
    // Asked now, while the tasks that held the CPU most likely still live.
    for (auto& t : turn.late) {
      for (auto& h : t.holders)
        h.policy = TraceSession::policy_of(h.pid, h.prio);
    }
    r.lost_events += lost;
    r.add(turn_, std::move(turn));
  }
  // A turn's events may run to tens of megabytes on a busy machine: given
  // back, so the next turn's resident set (and the memory target) is not
  // the trace's.
  std::vector<TraceEvent>().swap(events_);
  TraceSession::give_back_memory();
}

void Explainer::record_turn() {
  // A small slice: each route's first deliveries and every event from a
  // millisecond before the first due time to the last record.
  constexpr std::size_t kKept = 12;
  TraceFixture f;
  std::vector<std::pair<std::int64_t, std::int64_t>> windows;
  for (std::size_t k = 0; k < logs_.size(); ++k) {
    const auto& entries = logs_[k]->entries();
    if (entries.size() < kKept) continue;
    // From the middle of the turn: its start is the thread's own start.
    const std::size_t first = entries.size() / 2;
    auto& kept = f.deliveries[names_[k]];
    kept.assign(entries.begin() + static_cast<std::ptrdiff_t>(first),
                entries.begin() + static_cast<std::ptrdiff_t>(first + kKept));
    windows.emplace_back(kept.front().due_ns - 1'000'000,
                         kept.back().record_ns);
  }
  for (const auto& e : events_) {
    for (const auto& [from, to] : windows) {
      if (e.ns < from || e.ns > to) continue;
      f.events.push_back(e);
      break;
    }
  }
  std::FILE* out = std::fopen(record_path_.c_str(), "w");
  if (out == nullptr) return;
  const bool written = write_fixture(out, f);
  record_written_ = std::fclose(out) == 0 && written;
}

ExplainRun Explainer::finish() {
  ExplainRun run;
  run.ran = true;
  run.above_us = above_us_;
  run.trace_instance = session_.name();
  session_.close();
  run.routes = std::move(routes_);
  return run;
}
