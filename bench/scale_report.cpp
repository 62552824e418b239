/*
 * Judges the rows of a scale run against a fixed table of bounds, then writes rows and verdicts as
 * a text table or as JSON. judge_scale walks the table, and for each target figure_of looks up the
 * row it is about and, where the figure is relative, a reference row, and reduces them to one
 * number. A negative number means "none" throughout: such a target is dropped, such a cell prints
 * as "-", and such a JSON field is omitted and read back as -1. The printers take the judged
 * targets as an argument, so judge_scale has to run first.
 */
#include "scale_report.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "results_json.h"

namespace {

enum class Figure {
  kSetupMs,         // time to make every timer, event and waiter
  kLostShare,       // expiries lost (merged), of those due
  kP50VsFloor,      // p50 lateness over the floor's at the same count
  kP99VsFloor,      // p99 lateness over the floor's
  kCpuVsFloor,      // CPU per delivery over the floor's
  kP99StormVsCalm,  // the running timers' p99 during a storm over before
  kSetRateLoss,     // crowd: the share of set rate the timer takes away
  kSetP99Us,        // crowd: SetEvent's p99 time
  kSwitches,        // crowd: context switches per release
};

// One target a row, judged on the rows of its case at its count.
struct ScaleTargetRow {
  const char* name;
  const char* scale_case;
  const char* route;
  // Compared for equality with a row's count, so a run at other counts, say 500, leaves the target
  // out instead of scaling it.
  int count;
  Figure figure;
  double bound;
  const char* unit;
};

// Verdicts come out in this order. The names are also the keys of the JSON's targets object, so
// two rows sharing a name would collapse into one there.
constexpr ScaleTargetRow kScaleTargets[] = {
    {"events_1000_setup", "events", "event", 1000, Figure::kSetupMs, 50, "ms"},
    {"events_1000_lost", "events", "event", 1000, Figure::kLostShare, 0.001,
     "ratio"},
    {"events_1000_cpu_vs_floor", "events", "event", 1000, Figure::kCpuVsFloor,
     1.25, "ratio"},
    {"events_1000_p50_vs_floor", "events", "event", 1000, Figure::kP50VsFloor,
     1.25, "ratio"},
    {"callbacks_1000_cpu_vs_floor", "callbacks", "callback", 1000,
     Figure::kCpuVsFloor, 1.0, "ratio"},
    {"callbacks_1000_p99_vs_floor", "callbacks", "callback", 1000,
     Figure::kP99VsFloor, 1.25, "ratio"},
    {"storm_1000_p99_during_vs_before", "storm", "during", 1000,
     Figure::kP99StormVsCalm, 2.0, "ratio"},
    {"crowd_300_lost", "crowd", "timer+sets", 300, Figure::kLostShare, 0.001,
     "ratio"},
    {"crowd_300_set_rate_lost_to_timer", "crowd", "timer+sets", 300,
     Figure::kSetRateLoss, 0.1, "ratio"},
    {"crowd_300_set_p99", "crowd", "timer+sets", 300, Figure::kSetP99Us, 100,
     "us"},
    {"crowd_300_switches_per_release", "crowd", "timer+sets", 300,
     Figure::kSwitches, 3, "count"},
};

// Returns the first match, or null if there is none. The pointer points into rows, so it holds
// only while that vector is unchanged.
const ScaleFigures* find(const std::vector<ScaleFigures>& rows,
                         const std::string& scale_case,
                         const std::string& route, int count) {
  for (const auto& r : rows) {
    if (r.scale_case == scale_case && r.route == route && r.count == count)
      return &r;
  }
  return nullptr;
}

// A zero reference can't be divided by: 30 over 0 gives 1e9, which misses every bound in the
// table, while 0 over 0 counts as equal and gives 1.
double ratio(double measured, double reference) {
  return reference > 0 ? measured / reference : measured > 0 ? 1e9 : 1;
}

// The figure a row asks for, or a negative value when its rows are missing.
double figure_of(const ScaleTargetRow& t,
                 const std::vector<ScaleFigures>& rows) {
  const ScaleFigures* r = find(rows, t.scale_case, t.route, t.count);
  if (r == nullptr) return -1;
  // The storm's timers before it are the callbacks' in their calm window,
  // the one just before the storm's; a crowd's set rate is judged against
  // its run without the timer.
  const ScaleFigures* reference =
      t.figure == Figure::kP99StormVsCalm
          ? find(rows, "callbacks", "callback", t.count)
      : t.figure == Figure::kSetRateLoss
          ? find(rows, t.scale_case, "sets", t.count)
          : find(rows, t.scale_case, "floor", t.count);
  // Only the cases that use the reference check it for null, so setup time, lost share, set p99
  // and switches are judged even when no floor row was run.
  switch (t.figure) {
    case Figure::kSetupMs:
      return r->setup_ms;
    case Figure::kLostShare:
      // With nothing due there is nothing to lose, and the division is avoided. Otherwise 10000
      // due and 9990 delivered give 10 / 10000 = 0.001, which just meets a bound of 0.001.
      return r->due == 0
                 ? 0
                 : static_cast<double>(r->lost()) / static_cast<double>(r->due);
    case Figure::kP50VsFloor:
      return reference ? ratio(r->p50_us, reference->p50_us) : -1;
    // Both figures divide p99 by p99; they differ only in the reference row picked above.
    case Figure::kP99VsFloor:
    case Figure::kP99StormVsCalm:
      return reference ? ratio(r->p99_us, reference->p99_us) : -1;
    case Figure::kCpuVsFloor:
      return reference ? ratio(r->cpu_us, reference->cpu_us) : -1;
    case Figure::kSetRateLoss:
      if (reference == nullptr || reference->sets_per_s <= 0) return -1;
      // 950 sets a second against 1000 is a loss of 0.05. If the timer run is the faster one, 1100
      // against 1000, the raw value would be -0.1 and judge_scale would take it for missing; the
      // clamp keeps it as a loss of 0.
      return std::max(0.0, 1 - r->sets_per_s / reference->sets_per_s);
    case Figure::kSetP99Us:
      return r->set_p99_us;
    case Figure::kSwitches:
      return r->switches;
  }
  // Reached only by a Figure without a case of its own; its target is then left out.
  return -1;
}

}  // namespace

std::vector<ScaleTarget> judge_scale(const std::vector<ScaleFigures>& rows) {
  std::vector<ScaleTarget> targets;
  for (const auto& t : kScaleTargets) {
    const double measured = figure_of(t, rows);
    if (measured < 0) continue;
    // The bound is inclusive, and for every figure lower is better.
    targets.push_back({t.name, t.unit, measured, t.bound, measured <= t.bound});
  }
  return targets;
}

namespace {

// A figure that does not apply to its row (negative) is shown as "-".
std::string cell(double value, const char* format) {
  // Zero is a real measurement and is printed as a number.
  if (value < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

bool print_scale_table(std::FILE* out, const std::vector<ScaleFigures>& rows,
                       const std::vector<ScaleTarget>& targets, int seconds) {
  std::fprintf(out,
               "scale run: %d s a window; lateness in us, CPU in us per "
               "delivery; storm: the\ncallbacks' timers in the window after "
               "theirs, with a storm of starts and stops beside\n\n",
               seconds);
  std::fprintf(out, "%-9s %-10s %5s %6s %9s %7s %8s %8s %9s %6s %9s %10s\n",
               "case", "route", "N", "period", "due", "lost", "p50", "p99",
               "max", "early", "cpu", "setup_ms");
  for (const auto& r : rows) {
    // The strings returned by cell are temporaries that live until this whole call ends, so their
    // c_str() pointers stay valid for it. The 64-bit counts are cast because %llu needs unsigned
    // long long, which std::uint64_t need not be.
    std::fprintf(out,
                 "%-9s %-10s %5d %4dms %9llu %7llu %8s %8s %9s %6llu "
                 "%9s %10s",
                 r.scale_case.c_str(), r.route.c_str(), r.count, r.period_ms,
                 static_cast<unsigned long long>(r.due),
                 static_cast<unsigned long long>(r.lost()),
                 cell(r.p50_us, "%.0f").c_str(), cell(r.p99_us, "%.0f").c_str(),
                 cell(r.max_us, "%.0f").c_str(),
                 static_cast<unsigned long long>(r.early),
                 cell(r.cpu_us, "%.2f").c_str(),
                 cell(r.setup_ms, "%.2f").c_str());
    if (r.storm_calls > 0) {
      std::fprintf(out, "  (%llu calls, %.1f us each)",
                   static_cast<unsigned long long>(r.storm_calls),
                   r.storm_call_us);
    }
    if (r.scale_case == "crowd") {
      std::fprintf(out,
                   "  (%s sets/s, SetEvent p99 %s us, %s switches a "
                   "release)",
                   cell(r.sets_per_s, "%.0f").c_str(),
                   cell(r.set_p99_us, "%.1f").c_str(),
                   cell(r.switches, "%.2f").c_str());
    }
    std::fprintf(out, "\n");
  }
  if (targets.empty()) {
    std::fprintf(out, "\nno targets: they are judged at N = 1000\n");
    return !std::ferror(out);
  }
  std::fprintf(out, "\ntargets:\n");
  for (const auto& t : targets) {
    std::fprintf(out, "  %-34s %10.4f %-5s <= %-8g %s\n", t.name.c_str(),
                 t.measured, t.unit.c_str(), t.bound, t.met ? "met" : "MISSED");
  }
  // The stream's error flag stays set once raised, so this one check covers all the fprintf calls
  // above.
  return !std::ferror(out);
}

// nlohmann::json finds this overload by its argument types; print_scale_json relies on it when it
// assigns the whole vector of rows.
void to_json(nlohmann::json& j, const ScaleFigures& r) {
  j = {{"case", r.scale_case}, {"route", r.route},
       {"count", r.count},     {"period_ms", r.period_ms},
       {"due", r.due},         {"delivered", r.delivered},
       {"lost", r.lost()},     {"early", r.early}};
  // A figure that does not apply to the row is left out.
  const auto put = [&j](const char* key, double value) {
    if (value >= 0) j[key] = value;
  };
  put("p50_us", r.p50_us);
  put("p99_us", r.p99_us);
  put("max_us", r.max_us);
  put("cpu_us_per_delivery", r.cpu_us);
  put("setup_ms", r.setup_ms);
  put("sets_per_s", r.sets_per_s);
  put("set_p99_us", r.set_p99_us);
  put("switches_per_release", r.switches);
  // These two default to 0, not to a negative value, so put can't tell when they don't apply; the
  // case name decides.
  if (r.scale_case == "storm") {
    j["storm_calls"] = r.storm_calls;
    j["storm_call_us"] = r.storm_call_us;
  }
}

// "lost" is not read, since lost() works it out again from due and delivered.
void from_json(const nlohmann::json& j, ScaleFigures& r) {
  j.at("case").get_to(r.scale_case);
  j.at("route").get_to(r.route);
  j.at("count").get_to(r.count);
  j.at("period_ms").get_to(r.period_ms);
  j.at("due").get_to(r.due);
  j.at("delivered").get_to(r.delivered);
  j.at("early").get_to(r.early);
  // The default's type sets the type returned: with -1 in place of -1.0 the value would be read as
  // an int, and 3.7 would become 3.
  r.p50_us = j.value("p50_us", -1.0);
  r.p99_us = j.value("p99_us", -1.0);
  r.max_us = j.value("max_us", -1.0);
  r.cpu_us = j.value("cpu_us_per_delivery", -1.0);
  r.setup_ms = j.value("setup_ms", -1.0);
  r.sets_per_s = j.value("sets_per_s", -1.0);
  r.set_p99_us = j.value("set_p99_us", -1.0);
  r.switches = j.value("switches_per_release", -1.0);
  r.storm_calls = j.value("storm_calls", std::uint64_t{0});
  r.storm_call_us = j.value("storm_call_us", 0.0);
}

bool print_scale_json(std::FILE* out, const std::vector<ScaleFigures>& rows,
                      const std::vector<ScaleTarget>& targets, int seconds,
                      const std::vector<int>& counts, const RunInfo& info) {
  // Starts as an object so that a run without targets writes {} and not null.
  nlohmann::json judged = nlohmann::json::object();
  for (const auto& t : targets) {
    judged[t.name] = {{"measured", t.measured},
                      {"unit", t.unit},
                      {"bound", t.bound},
                      {"met", t.met}};
  }
  nlohmann::json doc = provenance_document(info);
  doc["options"] = {{"seconds", seconds}, {"counts", counts}};
  doc["scale"] = rows;
  doc["targets"] = judged;
  const std::string text = doc.dump(2) + "\n";
  // With an element size of 1, fwrite returns the bytes taken, so a short write shows as a
  // mismatch; ferror also catches an error raised on the stream earlier.
  return std::fwrite(text.data(), 1, text.size(), out) == text.size() &&
         !std::ferror(out);
}
