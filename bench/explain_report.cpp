/*
 * Turns a finished ExplainRun into targets, a text table, Markdown and JSON, reading the run
 * without changing it. The outputs share the same helpers for names, verdicts and sums, so a case
 * reads alike in each. Stages go by index throughout: 0 is the timer, 1 the wake to run, 2 our own
 * code. Single ticks hold nanoseconds and are divided by 1000 on the way out, while StageFigures
 * are printed as microseconds as they stand. The run's above_us decides through beyond() which
 * ticks count as late, and a negative value means no bound was given.
 */
#include "explain_report.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "case_result.h"
#include "run_info.h"

namespace {

// Both limits are inclusive and apply to the difference from the floor, not to the route's own
// figure.
constexpr double kOursP50BoundUs = 0.3;
constexpr double kOursP99BoundUs = 1.0;

// Pairs a case with the floor measured under the same load and scheduling, since a floor from
// another condition would not be comparable. Returns null when the run has none. The pointer leads
// into run.routes, so it holds only while that vector is left alone.
const RouteExplain* floor_of(const ExplainRun& run, const RouteExplain& r) {
  for (const auto& f : run.routes) {
    if (f.route == "floor" && f.condition == r.condition &&
        f.realtime == r.realtime)
      return &f;
  }
  return nullptr;
}

// Only these two routes are judged against the floor; the others are still printed and exported.
bool is_route(const RouteExplain& r) {
  return r.route == "callback" || r.route == "event";
}

std::string case_name(const RouteExplain& r) {
  return run_label(r.realtime) + "/" + r.condition + "/" + r.route;
}

std::string us(std::int64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(ns) / 1000.0);
  return text;
}

// "SCHED_FIFO 90", "SCHED_OTHER nice 0": a task's class from its kernel
// priority and the policy asked of the system.
std::string sched_of(const Holder& h) {
  // Pid 0 is the kernel's idle task, for which a priority would say nothing.
  if (h.pid == 0) return "idle";
  // Kernel priorities below 100 are real-time and run backwards: 9 becomes 99 - 9 = 90. From 100
  // up they are nice values offset by 120, so 120 is nice 0 and 100 is nice -20.
  const std::string level = h.prio < 100
                                ? std::to_string(99 - h.prio)
                                : "nice " + std::to_string(h.prio - 120);
  return (h.policy.empty() ? std::string("?") : h.policy) + " " + level;
}

std::string holders_text(const LateTick& t, std::size_t most = 1000) {
  std::string text;
  std::size_t shown = 0;
  for (const auto& h : t.holders) {
    // The count is compared before it is raised, so exactly `most` holders are written. With most
    // at 4 and six holders, the fifth pass adds "; 2 more" and stops; with four holders nothing is
    // added.
    if (shown++ == most) {
      text += "; " + std::to_string(t.holders.size() - most) + " more";
      break;
    }
    text += (text.empty() ? "" : "; ") + h.comm + " (pid " +
            std::to_string(h.pid) + ", " + sched_of(h) +
            (h.ours ? ", ours" : "") + ") " + us(h.ns) + " us";
  }
  return text.empty() ? "none" : text;
}

// The interrupts by name, each with how often and how long in all (the
// JSON keeps each one).
std::string irqs_text(const LateTick& t) {
  // A vector searched by name, not a map, so that the interrupts are listed in the order they were
  // first seen.
  std::vector<std::pair<std::string, std::pair<int, std::int64_t>>> by_name;
  for (const auto& i : t.irqs) {
    // The number is part of a hard interrupt's key, so two lines that share a name stay separate
    // entries.
    const std::string name =
        i.softirq ? "softirq " + i.name
                  : "irq " + std::to_string(i.number) + " " + i.name;
    auto at = std::find_if(by_name.begin(), by_name.end(),
                           [&](const auto& b) { return b.first == name; });
    // The insertion may move the vector's storage, so the iterator must be taken from its return
    // value. The new entry starts at zero and is counted below like a repeat: two runs of 1500 ns
    // end as "x2 3.0 us".
    if (at == by_name.end()) at = by_name.insert(by_name.end(), {name, {0, 0}});
    at->second.first += 1;
    at->second.second += i.ns;
  }
  std::string text;
  for (const auto& [name, seen] : by_name) {
    text += (text.empty() ? "" : "; ") + name +
            (seen.first > 1 ? " x" + std::to_string(seen.first) : "") + " " +
            us(seen.second) + " us";
  }
  return text.empty() ? "none" : text;
}

std::string idle_text(const LateTick& t) {
  // -2 has to be tested before the general negative case, which means the CPU was not idle. State
  // 0 is a real idle state and is printed as one.
  if (t.idle_state == -2) return "unknown (no idle change traced)";
  return t.idle_state < 0 ? "not idle"
                          : "state " + std::to_string(t.idle_state);
}

struct Verdicts {
  std::size_t machine = 0, ours = 0;
};

Verdicts verdicts(const std::vector<LateTick>& late) {
  Verdicts v;
  // The conditional yields a reference to one of the two counters, so each tick adds to exactly
  // one and their sum is the number of late ticks.
  for (const auto& t : late) (t.ours ? v.ours : v.machine) += 1;
  return v;
}

std::string verdict_text(const Verdicts& v) {
  // The empty case comes first; otherwise a case without late ticks would pass the next test and
  // be blamed on the machine.
  if (v.machine + v.ours == 0) return "no late tick beyond the bound";
  if (v.ours == 0)
    return "the machine's: every late tick lost its time before our thread ran";
  if (v.machine == 0) return "ours: every late tick lost its time in our code";
  return "both: " + std::to_string(v.ours) + " ours, " +
         std::to_string(v.machine) + " the machine's";
}

// Fills 21 characters while the numbers fit, the width of one " %20s" heading in print_explain.
// Change the two together.
void figures(std::FILE* out, const StageFigures& f) {
  std::fprintf(out, " %6.2f %6.1f %6.0f", f.p50, f.p99, f.max);
}

void print_late(std::FILE* out, const RouteExplain& r, double above_us,
                std::size_t worst) {
  const auto late = r.beyond(above_us);
  const double bound = static_cast<double>(r.bound_ns(above_us)) / 1000.0;
  std::fprintf(out, "\n  %s: %zu late beyond %.1f us (%s): %s\n",
               case_name(r).c_str(), late.size(), bound,
               above_us >= 0 ? "--explain-above" : "its p99.9",
               verdict_text(verdicts(late)).c_str());
  // Takes the front of the list from beyond(), so calling these the worst rests on that list's
  // order. The count and the verdict in the heading still cover every late tick, also those not
  // detailed here.
  for (std::size_t k = 0; k < late.size() && k < worst; ++k) {
    const LateTick& t = late[k];
    std::fprintf(out,
                 "    %s us on CPU %d: %s (timer %s, wake %s, ours %s), %s\n"
                 "      ran instead: %s\n      irqs: %s; idle left: %s\n",
                 us(t.split.lateness()).c_str(), t.cpu, t.stage.c_str(),
                 us(t.split.timer).c_str(), us(t.split.wake_to_run).c_str(),
                 us(t.split.ours).c_str(), t.ours ? "ours" : "the machine's",
                 holders_text(t, 4).c_str(), irqs_text(t).c_str(),
                 idle_text(t).c_str());
  }
}

nlohmann::json figures_json(const StageFigures& f) {
  return {{"p50_us", f.p50}, {"p99_us", f.p99}, {"max_us", f.max}};
}

nlohmann::json late_json(const LateTick& t) {
  // Made an array explicitly, because a default json value is null and a tick without holders
  // would otherwise be written as null instead of [].
  nlohmann::json holders = nlohmann::json::array();
  for (const auto& h : t.holders) {
    holders.push_back({{"comm", h.comm},
                       {"pid", h.pid},
                       {"policy", h.policy},
                       {"kernel_prio", h.prio},
                       {"sched", sched_of(h)},
                       {"us", static_cast<double>(h.ns) / 1000.0},
                       {"ours", h.ours}});
  }
  nlohmann::json irqs = nlohmann::json::array();
  for (const auto& i : t.irqs) {
    irqs.push_back({{"kind", i.softirq ? "softirq" : "irq"},
                    {"number", i.number},
                    {"name", i.name},
                    {"us", static_cast<double>(i.ns) / 1000.0}});
  }
  // The due and record times stay in raw nanoseconds so that a tick can be found again in the
  // trace; durations become microseconds without the rounding of the text output. The idle state
  // is also raw, so the negative codes that idle_text spells out appear here as numbers.
  return {{"lateness_us", static_cast<double>(t.split.lateness()) / 1000.0},
          {"due_ns", t.delivery.due_ns},
          {"record_ns", t.delivery.record_ns},
          {"tid", t.delivery.tid},
          {"cpu", t.cpu},
          {"stage", t.stage},
          {"timer_interrupt_us", static_cast<double>(t.split.timer) / 1000.0},
          {"wake_to_run_us", static_cast<double>(t.split.wake_to_run) / 1000.0},
          {"our_code_us", static_cast<double>(t.split.ours) / 1000.0},
          {"verdict", t.ours ? "ours" : "machine"},
          {"ran_instead", holders},
          {"irqs", irqs},
          {"idle_state_left", t.idle_state}};
}

double sum_of_p50s(const RouteExplain& r) {
  return r.stage(0).p50 + r.stage(1).p50 + r.stage(2).p50;
}

}  // namespace

// Lost events do not enter into this; print_explain and the JSON show them separately. Wakes of
// cyclictest that could not be matched to the trace do count, through unexplained.
bool stages_add_up(const RouteExplain& r) {
  return r.unexplained == 0 && r.clamped == 0;
}

// The limit is inclusive and works in both directions: 10.25 against 10.75 is still within 0.5.
bool p50s_add_up(const RouteExplain& r) {
  return std::fabs(r.lateness().p50 - r.recorded().p50) <= kAddsUpUs;
}

std::vector<Target> explain_targets(const ExplainRun& run) {
  std::vector<Target> targets;
  for (const auto& r : run.routes) {
    const RouteExplain* floor = floor_of(run, r);
    // A case without its floor has nothing to be compared with, and one without splits has no
    // traced delivery to take figures from. Such cases yield no target at all, rather than a
    // failed one. The floor is dereferenced below, so this check must stay ahead of that.
    if (!is_route(r) || floor == nullptr || r.splits.empty()) continue;
    // The real-time idle case gets no suffix, as in "callback_our_code_p50_vs_floor". Without
    // real-time "_no-rt" follows, and any condition but idle is added after it.
    const std::string suffix =
        (r.realtime ? "" : "_no-rt") +
        (r.condition == "idle" ? std::string() : "_" + r.condition);
    const bool bounded = r.condition == "idle";
    const StageFigures mine = r.stage(2), floors = floor->stage(2);
    // The p50 on the case's pooled figures, thousands of deliveries each: a
    // turn's p50 moves by microseconds on a shared machine, more than the
    // regression the target is there to see, while the pooled p50 holds
    // still to a tenth of one. The p99 turn by turn against the floor's in
    // the same turn: a slow spell of the machine that takes one turn in
    // twenty sets a pooled p99 alone, on whichever route it caught.
    const double p99 =
        paired_ours_p99_excess(r, *floor).value_or(mine.p99 - floors.p99);
    // Each case gives two targets, p50 before p99. A measured value may be negative, when the
    // route beat the floor, and then meets its bound.
    for (const auto& [what, measured, bound] :
         {std::tuple{"p50", mine.p50 - floors.p50, kOursP50BoundUs},
          std::tuple{"p99", p99, kOursP99BoundUs}}) {
      Target t;
      t.name = r.route + "_our_code_" + what + "_vs_floor" + suffix;
      t.measured_as = "us";
      t.measured = measured;
      t.bound = bound;
      t.bounded = bounded;
      // Under load the figure is reported but not judged: an unbounded target counts as met
      // whatever was measured.
      t.met = !bounded || measured <= bound;
      targets.push_back(t);
    }
  }
  return targets;
}

bool print_explain(std::FILE* out, const ExplainRun& run, std::size_t worst) {
  std::fprintf(out,
               "\nexplain: each traced delivery's lateness split (us: p50 p99 "
               "max), tracefs instance %s, clock mono\n"
               " timer: due time to the expiry handler; wake: handler to the "
               "switch-in and any time held off the CPU;\n ours: the "
               "thread's own time on the CPU up to the record. Untraced: the "
               "other turns, for the cost.\n\n",
               run.trace_instance.c_str());
  std::fprintf(out, "%-5s %-6s %-10s %6s %20s %20s %20s %20s %20s %6s\n", "run",
               "load", "route", "traced", "lateness", "timer", "wake", "ours",
               "untraced", "cost");
  for (const auto& r : run.routes) {
    std::fprintf(out, "%-5s %-6s %-10s %6zu", r.realtime ? "rt" : "no-rt",
                 r.condition.c_str(), r.route.c_str(), r.splits.size());
    figures(out, r.lateness());
    // The loop's order, timer, wake, ours, must match the column headings printed above.
    for (std::size_t s = 0; s < 3; ++s) figures(out, r.stage(s));
    figures(out, r.untraced());
    // The sign is always printed, since the cost can come out negative when the untraced turns
    // happened to be slower.
    std::fprintf(out, " %+6.2f\n", r.lateness().p50 - r.untraced().p50);
  }
  std::fprintf(out,
               "\n(cost: traced lateness p50 less untraced, in the same "
               "run)\nadding up: each delivery's stages against its lateness "
               "(one clock: exactly); the split's\nlateness p50 against that "
               "of every delivery recorded in the traced turns (within %.1f "
               "us);\nthe stage p50s' sum beside (medians of parts need not "
               "add up):\n",
               kAddsUpUs);
  for (const auto& r : run.routes) {
    std::fprintf(out, "  %-24s %s; p50 %6.2f vs %6.2f recorded, %s; sum %6.2f",
                 case_name(r).c_str(),
                 stages_add_up(r) ? "every delivery adds up"
                                  : "NOT EVERY DELIVERY ADDS UP",
                 r.lateness().p50, r.recorded().p50,
                 p50s_add_up(r) ? "within" : "NOT WITHIN", sum_of_p50s(r));
    // Shown if any of the three is non-zero, so a case can read "every delivery adds up" and still
    // report lost events here.
    if (r.unexplained || r.clamped || r.lost_events) {
      std::fprintf(out,
                   " (%llu not in the trace, %llu clamped, %llu events lost)",
                   static_cast<unsigned long long>(r.unexplained),
                   static_cast<unsigned long long>(r.clamped),
                   static_cast<unsigned long long>(r.lost_events));
    }
    std::fprintf(out, "\n");
  }
  std::fprintf(out, "\nlate ticks, the worst %zu of each case:\n", worst);
  for (const auto& r : run.routes) print_late(out, r, run.above_us, worst);
  // The stream's error flag is sticky, so one check at the end covers every write above. Output
  // still in the buffer can fail later, which only the caller's flush or close will show.
  return !std::ferror(out);
}

bool write_explain_markdown(std::FILE* out, const ExplainRun& run) {
  std::fprintf(
      out,
      "\n| case | traced | lateness p50 | p99 | timer p50 | p99 | "
      "wake p50 | p99 | ours p50 | p99 | untraced p50 | adds up |\n"
      "|:---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|:---|\n");
  for (const auto& r : run.routes) {
    const StageFigures l = r.lateness(), t = r.stage(0), w = r.stage(1),
                       o = r.stage(2);
    // The cells must follow the twelve headings above in number and order. The last one joins both
    // checks, which the text table reports separately, so "no" does not tell which of them failed.
    std::fprintf(out,
                 "| %s | %zu | %.2f | %.1f | %.2f | %.1f | %.2f | %.1f | %.2f "
                 "| %.1f | %.2f | %s |\n",
                 case_name(r).c_str(), r.splits.size(), l.p50, l.p99, t.p50,
                 t.p99, w.p50, w.p99, o.p50, o.p99, r.untraced().p50,
                 stages_add_up(r) && p50s_add_up(r) ? "yes" : "no");
  }
  std::fprintf(
      out,
      "\n| case | lateness us | CPU | stage | verdict | ran instead "
      "| irqs | idle left |\n|:---|---:|---:|:---|:---|:---|:---|:---|\n");
  for (const auto& r : run.routes) {
    // Unlike the text table, this lists every late tick, and with holders_text's default limit in
    // place of four holders.
    for (const auto& t : r.beyond(run.above_us)) {
      std::fprintf(out, "| %s | %s | %d | %s | %s | %s | %s | %s |\n",
                   case_name(r).c_str(), us(t.split.lateness()).c_str(), t.cpu,
                   t.stage.c_str(), t.ours ? "ours" : "the machine's",
                   holders_text(t).c_str(), irqs_text(t).c_str(),
                   idle_text(t).c_str());
    }
  }
  return !std::ferror(out);
}

nlohmann::json explain_json(const ExplainRun& run) {
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& r : run.routes) {
    nlohmann::json late = nlohmann::json::array();
    // Fetched once, so the verdict counts and the "late" list describe the same ticks:
    // late_machine plus late_ours equals the list's length.
    const auto beyond = r.beyond(run.above_us);
    for (const auto& t : beyond) late.push_back(late_json(t));
    const Verdicts v = verdicts(beyond);
    cases.push_back(
        {{"run", run_label(r.realtime)},
         {"profile", r.condition},
         {"route", r.route},
         {"traced", r.splits.size()},
         {"lateness", figures_json(r.lateness())},
         {"timer_interrupt", figures_json(r.stage(0))},
         {"wake_to_run", figures_json(r.stage(1))},
         {"our_code", figures_json(r.stage(2))},
         {"untraced_lateness", figures_json(r.untraced())},
         {"tracing_cost_p50_us", r.lateness().p50 - r.untraced().p50},
         {"tracing_cost_p99_us", r.lateness().p99 - r.untraced().p99},
         {"recorded_lateness", figures_json(r.recorded())},
         {"stage_p50_sum_us", sum_of_p50s(r)},
         {"adds_up", stages_add_up(r)},
         {"p50s_add_up", p50s_add_up(r)},
         {"not_in_trace", r.unexplained},
         {"clamped", r.clamped},
         {"lost_events", r.lost_events},
         {"late_bound_us",
          static_cast<double>(r.bound_ns(run.above_us)) / 1000.0},
         {"late_machine", v.machine},
         {"late_ours", v.ours},
         {"verdict", verdict_text(v)},
         {"late", late}});
  }
  // explain_above_us is null when no bound was given; each case's late_bound_us then tells which
  // bound was applied to it.
  return {{"trace_instance", run.trace_instance},
          {"clock", "mono"},
          {"explain_above_us",
           run.above_us >= 0 ? nlohmann::json(run.above_us) : nlohmann::json()},
          {"cases", cases}};
}
