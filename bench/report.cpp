#include "report.h"

#include <algorithm>
#include <optional>

namespace {

const CaseResult* find(const std::vector<CaseResult>& cases, const std::string& route,
                       const std::string& condition, bool realtime) {
  for (const auto& c : cases) {
    if (c.route == route && c.condition == condition && c.realtime == realtime) return &c;
  }
  return nullptr;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

std::string run_label(bool realtime) {
  return realtime ? "realtime" : "no-rt";
}

std::string column_name(const CaseResult& c) {
  return run_label(c.realtime) + "/" + c.condition + "/" + c.route;
}

}  // namespace

std::vector<Target> judge(const std::vector<CaseResult>& cases, const RunInfo& info) {
  std::vector<Target> targets;
  const bool rt = info.realtime_allowed;
  const auto* floor = find(cases, "floor", "idle", rt);
  const auto* callback = find(cases, "callback", "idle", rt);
  const auto* event = find(cases, "event", "idle", rt);
  const auto add = [&](std::string name, std::string as, double measured, double bound) {
    targets.push_back({std::move(name), std::move(as), measured, bound, measured <= bound});
  };
  if (floor && callback) {
    add("callback_p50_vs_floor", "ratio", ratio(callback->p50_us, floor->p50_us), 1.1);
    add("callback_p99_vs_floor", "ratio", ratio(callback->p99_us, floor->p99_us), 1.25);
    add("callback_drift_idle", "count", static_cast<double>(callback->max_abs_drift()), 1);
    add("callback_cpu_vs_floor", "ratio",
        ratio(callback->cpu_us_per_delivery, floor->cpu_us_per_delivery), 1.5);
  }
  if (const auto* loaded = find(cases, "callback", "loaded", true)) {
    add("callback_drift_loaded_realtime", "count",
        static_cast<double>(loaded->max_abs_drift()), 1);
  }
  if (floor && event) {
    add("event_merged_idle", "ratio",
        ratio(static_cast<double>(event->merged()), static_cast<double>(event->due)), 0.001);
    add("event_cpu_vs_floor", "ratio",
        ratio(event->cpu_us_per_delivery, floor->cpu_us_per_delivery), 2.5);
  }
  add("memory_beyond_baseline", "KiB", static_cast<double>(info.peak_kib - info.baseline_kib),
      4096);
  return targets;
}

void print_table(std::FILE* out, const std::vector<CaseResult>& cases,
                 const std::vector<Target>& targets, const RunInfo& info) {
  std::fprintf(out, "tick_bench: %d s a case, 1 ms period; real-time scheduling %s; load: %s\n\n",
               info.seconds, info.realtime_allowed ? "allowed" : "not allowed",
               info.load_tool.c_str());
  std::fprintf(out, "%-9s %-7s %-10s %7s %7s %6s %6s %6s %6s %6s %7s %8s %6s  %s\n", "run",
               "load", "route", "due", "deliv", "merged", "p50us", "p90us", "p99us", "p99.9",
               "maxus", "cpu/tick", "drift", "thread");
  std::fprintf(out, "(lateness in us after the due time; drift: largest |delivered - due| at a whole second)\n");
  for (const auto& c : cases) {
    const auto* floor = find(cases, "floor", c.condition, c.realtime);
    char cpu[32] = "     -";
    if (c.cpu_us_per_delivery >= 0) {
      std::snprintf(cpu, sizeof cpu, "%6.2fus", c.cpu_us_per_delivery);
    }
    std::fprintf(out,
                 "%-9s %-7s %-10s %7llu %7llu %6llu %6.0f %6.0f %6.0f %6.0f %7.0f %8s %6ld  %s",
                 run_label(c.realtime).c_str(), c.condition.c_str(), c.route.c_str(),
                 static_cast<unsigned long long>(c.due),
                 static_cast<unsigned long long>(c.delivered),
                 static_cast<unsigned long long>(c.merged()), c.p50_us, c.p90_us, c.p99_us,
                 c.p999_us, c.max_us, cpu, c.max_abs_drift(),
                 c.thread_sched.c_str());
    if (floor && floor != &c && c.route != "cyclictest") {
      std::fprintf(out, "  [x floor: p50 %.2f, p99 %.2f, cpu %.2f]", ratio(c.p50_us, floor->p50_us),
                   ratio(c.p99_us, floor->p99_us),
                   ratio(c.cpu_us_per_delivery, floor->cpu_us_per_delivery));
    }
    std::fprintf(out, "\n");
  }
  std::fprintf(out, "\nresident memory: baseline %ld KiB, peak %ld KiB\n", info.baseline_kib,
               info.peak_kib);
  std::fprintf(out, "\ntargets (on the %s run):\n",
               info.realtime_allowed ? "real-time" : "no-rt");
  for (const auto& t : targets) {
    std::fprintf(out, "  %-32s %10.4f %-5s <= %-8g %s\n", t.name.c_str(), t.measured,
                 t.measured_as.c_str(), t.bound, t.met ? "met" : "MISSED");
  }
}

void print_json(std::FILE* out, const std::vector<CaseResult>& cases,
                const std::vector<Target>& targets, const RunInfo& info) {
  std::fprintf(out, "{\n  \"seconds_per_case\": %d,\n  \"realtime_allowed\": %s,\n",
               info.seconds, info.realtime_allowed ? "true" : "false");
  std::fprintf(out, "  \"load\": \"%s\",\n  \"memory_kib\": {\"baseline\": %ld, \"peak\": %ld},\n",
               info.load_tool.c_str(), info.baseline_kib, info.peak_kib);
  std::fprintf(out, "  \"cases\": [\n");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::fprintf(out,
                 "    {\"run\": \"%s\", \"condition\": \"%s\", \"route\": \"%s\", \"due\": %llu, "
                 "\"delivered\": %llu, \"merged\": %llu, \"early\": %llu, "
                 "\"lateness_us\": {\"p50\": %g, \"p90\": %g, \"p99\": %g, \"p99.9\": %g, "
                 "\"max\": %g}, \"cpu_us_per_delivery\": %g, \"drift\": [",
                 run_label(c.realtime).c_str(), c.condition.c_str(), c.route.c_str(),
                 static_cast<unsigned long long>(c.due),
                 static_cast<unsigned long long>(c.delivered),
                 static_cast<unsigned long long>(c.merged()),
                 static_cast<unsigned long long>(c.early), c.p50_us, c.p90_us, c.p99_us,
                 c.p999_us, c.max_us, c.cpu_us_per_delivery);
    for (std::size_t s = 0; s < c.drift.size(); ++s) {
      std::fprintf(out, "%s%ld", s ? ", " : "", c.drift[s]);
    }
    std::fprintf(out, "], \"worst_drift\": %ld, \"thread\": \"%s\"}%s\n", c.worst_drift,
                 c.thread_sched.c_str(),
                 i + 1 < cases.size() ? "," : "");
  }
  std::fprintf(out, "  ],\n  \"targets\": {\n");
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto& t = targets[i];
    std::fprintf(out, "    \"%s\": {\"measured\": %g, \"unit\": \"%s\", \"bound\": %g, \"met\": %s}%s\n",
                 t.name.c_str(), t.measured, t.measured_as.c_str(), t.bound,
                 t.met ? "true" : "false", i + 1 < targets.size() ? "," : "");
  }
  std::fprintf(out, "  }\n}\n");
}

bool write_histogram(const std::string& path, const std::vector<CaseResult>& cases) {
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
      std::fprintf(out, " %06llu",
                   static_cast<unsigned long long>(b < c.bins.size() ? c.bins[b] : 0));
    }
    std::fprintf(out, "\n");
  }
  std::fprintf(out, "# Max Latencies:");
  for (const auto& c : cases) std::fprintf(out, " %05.0f", c.max_us);
  std::fprintf(out, "\n");
  return std::fclose(out) == 0;
}
