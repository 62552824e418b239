#include "report.h"

#include <algorithm>
#include <optional>

namespace {

const CaseResult* find(const std::vector<CaseResult>& cases,
                       const std::string& route, const std::string& condition,
                       bool realtime) {
  for (const auto& c : cases) {
    if (c.route == route && c.condition == condition && c.realtime == realtime)
      return &c;
  }
  return nullptr;
}

std::string run_label(bool realtime) { return realtime ? "realtime" : "no-rt"; }

std::string column_name(const CaseResult& c) {
  return run_label(c.realtime) + "/" + c.condition + "/" + c.route;
}

}  // namespace

std::vector<Target> judge(const std::vector<CaseResult>& cases,
                          const RunInfo& info) {
  std::vector<Target> targets;
  const auto add = [&](std::string name, std::string as, double measured,
                       double bound) {
    targets.push_back(
        {std::move(name), std::move(as), measured, bound, measured <= bound});
  };
  const bool rt = info.realtime_allowed;
  if (const auto* callback = find(cases, "callback", "idle", rt)) {
    add("callback_p50_vs_floor", "ratio",
        summarize(callback->turn_p50_ratio).median, 1.1);
    add("callback_p99_vs_floor", "ratio",
        summarize(callback->turn_p99_ratio).median, 1.25);
    add("callback_cpu_vs_floor", "ratio",
        summarize(callback->turn_cpu_ratio).median, 1.5);
  }
  // The event route's waiter is woken by the kernel's timer itself, one
  // wake a tick as the floor's: near the floor when idle and when full.
  if (const auto* event = find(cases, "event", "idle", rt)) {
    add("event_p50_vs_floor", "ratio", summarize(event->turn_p50_ratio).median,
        1.15);
    add("event_p99_vs_floor", "ratio", summarize(event->turn_p99_ratio).median,
        1.3);
    add("event_cpu_vs_floor", "ratio", summarize(event->turn_cpu_ratio).median,
        1.25);
  }
  if (const auto* event = find(cases, "event", "full", rt)) {
    add("event_p50_vs_floor_full", "ratio",
        summarize(event->turn_p50_ratio).median, 1.3);
  }
  // Merges: with real-time rights hardly any up to every core busy, a few
  // oversubscribed; without them, few up to half the cores.
  for (const auto& c : cases) {
    if (c.route != "event" || c.due == 0) continue;
    const double merged =
        static_cast<double>(c.merged()) / static_cast<double>(c.due);
    const std::string name =
        "event_merged_" + run_label(c.realtime) + "_" + c.condition;
    if (c.realtime) {
      add(name, "ratio", merged, c.condition == "over2x" ? 0.01 : 0.001);
    } else if (c.condition == "idle" || c.condition == "half") {
      add(name, "ratio", merged, 0.005);
    } else if (c.condition == "over2x") {
      add(name, "ratio", merged, 0.01);
    }
  }
  for (const auto& c : cases) {
    if (c.route != "callback") continue;
    add("callback_drift_" + run_label(c.realtime) + "_" + c.condition, "count",
        static_cast<double>(c.max_abs_drift()), 0);
  }
  add("memory_beyond_baseline", "KiB",
      static_cast<double>(info.peak_kib - info.baseline_kib), 4096);
  return targets;
}

namespace {

std::string interval(const RatioSummary& r) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f [%.2f-%.2f]", r.median, r.low, r.high);
  return text;
}

}  // namespace

void print_table(std::FILE* out, const std::vector<CaseResult>& cases,
                 const std::vector<Target>& targets, const RunInfo& info) {
  std::fprintf(
      out, "tick_bench: %d s a case, 1 ms period; real-time scheduling %s\n",
      info.seconds, info.realtime_allowed ? "allowed" : "not allowed");
  for (const auto& tool : info.load_tools)
    std::fprintf(out, "  load %s\n", tool.c_str());
  std::fprintf(
      out, "\n%-9s %-7s %-10s %7s %7s %6s %6s %6s %6s %6s %7s %8s %6s  %s\n",
      "run", "load", "route", "due", "deliv", "merged", "p50us", "p90us",
      "p99us", "p99.9", "maxus", "cpu/tick", "drift", "thread");
  std::fprintf(
      out,
      "(lateness in us after the due time; drift: largest |delivered - due| "
      "at a whole second;\n x floor: median of the per-turn ratios to the "
      "floor, [95%% interval])\n");
  for (const auto& c : cases) {
    char cpu[32] = "     -";
    if (c.cpu_us_per_delivery >= 0) {
      std::snprintf(cpu, sizeof cpu, "%6.2fus", c.cpu_us_per_delivery);
    }
    std::fprintf(out,
                 "%-9s %-7s %-10s %7llu %7llu %6llu %6.0f %6.0f %6.0f %6.0f "
                 "%7.0f %8s %6ld  %s",
                 run_label(c.realtime).c_str(), c.condition.c_str(),
                 c.route.c_str(), static_cast<unsigned long long>(c.due),
                 static_cast<unsigned long long>(c.delivered),
                 static_cast<unsigned long long>(c.merged()), c.p50_us,
                 c.p90_us, c.p99_us, c.p999_us, c.max_us, cpu,
                 c.max_abs_drift(), c.thread_sched.c_str());
    if (!c.turn_p50_ratio.empty()) {
      std::fprintf(out, "\n%38s x floor: p50 %s, p99 %s, cpu %s", "",
                   interval(summarize(c.turn_p50_ratio)).c_str(),
                   interval(summarize(c.turn_p99_ratio)).c_str(),
                   interval(summarize(c.turn_cpu_ratio)).c_str());
    }
    std::fprintf(out, "\n");
  }
  std::fprintf(out, "\nresident memory: baseline %ld KiB, peak %ld KiB\n",
               info.baseline_kib, info.peak_kib);
  std::fprintf(out, "\ntargets:\n");
  for (const auto& t : targets) {
    std::fprintf(out, "  %-34s %10.4f %-5s <= %-8g %s\n", t.name.c_str(),
                 t.measured, t.measured_as.c_str(), t.bound,
                 t.met ? "met" : "MISSED");
  }
}

void print_json(std::FILE* out, const std::vector<CaseResult>& cases,
                const std::vector<Target>& targets, const RunInfo& info) {
  std::fprintf(out,
               "{\n  \"seconds_per_case\": %d,\n  \"realtime_allowed\": %s,\n",
               info.seconds, info.realtime_allowed ? "true" : "false");
  std::fprintf(out, "  \"loads\": [");
  for (std::size_t i = 0; i < info.load_tools.size(); ++i) {
    std::fprintf(out, "%s\"%s\"", i ? ", " : "", info.load_tools[i].c_str());
  }
  std::fprintf(out,
               "],\n  \"memory_kib\": {\"baseline\": %ld, \"peak\": %ld},\n",
               info.baseline_kib, info.peak_kib);
  std::fprintf(out, "  \"cases\": [\n");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::fprintf(out,
                 "    {\"run\": \"%s\", \"condition\": \"%s\", \"route\": "
                 "\"%s\", \"due\": %llu, "
                 "\"delivered\": %llu, \"merged\": %llu, \"early\": %llu, "
                 "\"lateness_us\": {\"p50\": %g, \"p90\": %g, \"p99\": %g, "
                 "\"p99.9\": %g, "
                 "\"max\": %g}, \"cpu_us_per_delivery\": %g, \"drift\": [",
                 run_label(c.realtime).c_str(), c.condition.c_str(),
                 c.route.c_str(), static_cast<unsigned long long>(c.due),
                 static_cast<unsigned long long>(c.delivered),
                 static_cast<unsigned long long>(c.merged()),
                 static_cast<unsigned long long>(c.early), c.p50_us, c.p90_us,
                 c.p99_us, c.p999_us, c.max_us, c.cpu_us_per_delivery);
    for (std::size_t s = 0; s < c.drift.size(); ++s) {
      std::fprintf(out, "%s%ld", s ? ", " : "", c.drift[s]);
    }
    std::fprintf(
        out, R"(], "worst_drift": %ld, "thread": "%s", "repeated_turns": %llu)",
        c.worst_drift, c.thread_sched.c_str(),
        static_cast<unsigned long long>(c.repeated_turns));
    if (!c.turn_p50_ratio.empty()) {
      std::fprintf(out, ", \"vs_floor\": {");
      const char* names[] = {"p50", "p99", "cpu"};
      const std::vector<double>* turns[] = {
          &c.turn_p50_ratio, &c.turn_p99_ratio, &c.turn_cpu_ratio};
      for (std::size_t k = 0; k < 3; ++k) {
        const RatioSummary r = summarize(*turns[k]);
        std::fprintf(
            out,
            R"(%s"%s": {"median": %g, "low95": %g, "high95": %g, "turns": %zu})",
            k ? ", " : "", names[k], r.median, r.low, r.high, r.turns);
      }
      std::fprintf(out, "}");
    }
    std::fprintf(out, "}%s\n", i + 1 < cases.size() ? "," : "");
  }
  std::fprintf(out, "  ],\n  \"targets\": {\n");
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto& t = targets[i];
    std::fprintf(out,
                 "    \"%s\": {\"measured\": %g, \"unit\": \"%s\", \"bound\": "
                 "%g, \"met\": %s}%s\n",
                 t.name.c_str(), t.measured, t.measured_as.c_str(), t.bound,
                 t.met ? "true" : "false", i + 1 < targets.size() ? "," : "");
  }
  std::fprintf(out, "  }\n}\n");
}

bool write_histogram(const std::string& path,
                     const std::vector<CaseResult>& cases) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) return false;
  std::size_t last = 0;
  for (const auto& c : cases) {
    for (std::size_t b = 0; b < c.bins.size(); ++b) {
      if (c.bins[b] != 0) last = std::max(last, b);
    }
  }
  std::fprintf(out, "# lateness in 1 us bins, one column a case:");
  for (const auto& c : cases) std::fprintf(out, " %s", column_name(c).c_str());
  std::fprintf(out, "\n");
  for (std::size_t b = 0; b <= last; ++b) {
    std::fprintf(out, "%06zu", b);
    for (const auto& c : cases) {
      std::fprintf(
          out, " %06llu",
          static_cast<unsigned long long>(b < c.bins.size() ? c.bins[b] : 0));
    }
    std::fprintf(out, "\n");
  }
  std::fprintf(out, "# Max Latencies:");
  for (const auto& c : cases) std::fprintf(out, " %05.0f", c.max_us);
  std::fprintf(out, "\n");
  return std::fclose(out) == 0;
}
