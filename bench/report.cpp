#include "report.h"

#include <algorithm>
#include <cassert>
#include <optional>

#include "load.h"
#include "options.h"
#include "run_info.h"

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

enum class Figure {
  kP50VsFloor,       // median of the per-turn ratios of p50 lateness
  kP99VsFloor,       // the same of p99 lateness
  kP50VsCyclictest,  // median of each turn's p50 over cyclictest's in it
  kP99VsCyclictest,  // the same of p99 lateness
  kCpuVsFloor,       // the same of CPU per delivery
  kMergedShare,      // expiries merged, of those due
  kWorstDrift,       // largest |delivered - due| at a whole second
  kMemory,           // resident KiB beyond the baseline, for the whole run
};

// The bound of a merge row comes from each load profile's own row.
constexpr double kFromProfile = -1;

// One target a row. A row without a profile stands for every case of its
// route (named name_run_profile); one with a profile is judged on the run
// with the most rights present.
struct TargetRow {
  const char* name;
  const char* route;
  const char* profile;
  Figure figure;
  double bound;
  const char* unit;
};

constexpr TargetRow kTargets[] = {
    // cyclictest holds the least wake-up latency while it runs, as a held
    // period does: the independent witness of what this machine can do.
    {"callback_p50_vs_cyclictest", "callback", "idle", Figure::kP50VsCyclictest,
     1.1, "ratio"},
    {"event_p50_vs_cyclictest", "event", "idle", Figure::kP50VsCyclictest, 1.1,
     "ratio"},
    {"callback_p99_vs_cyclictest", "callback", "idle", Figure::kP99VsCyclictest,
     1.3, "ratio"},
    {"event_p99_vs_cyclictest", "event", "idle", Figure::kP99VsCyclictest, 1.3,
     "ratio"},
    {"callback_p50_vs_floor", "callback", "idle", Figure::kP50VsFloor, 1.1,
     "ratio"},
    {"callback_p99_vs_floor", "callback", "idle", Figure::kP99VsFloor, 1.25,
     "ratio"},
    {"callback_cpu_vs_floor", "callback", "idle", Figure::kCpuVsFloor, 1.5,
     "ratio"},
    // The event route's waiter is woken by the kernel's timer itself, one
    // wake a tick as the floor's: near the floor idle and with every core
    // busy.
    {"event_p50_vs_floor", "event", "idle", Figure::kP50VsFloor, 1.05, "ratio"},
    {"event_p99_vs_floor", "event", "idle", Figure::kP99VsFloor, 1.3, "ratio"},
    {"event_cpu_vs_floor", "event", "idle", Figure::kCpuVsFloor, 1.25, "ratio"},
    {"event_p50_vs_floor_full", "event", "full", Figure::kP50VsFloor, 1.3,
     "ratio"},
    {"event_merged", "event", nullptr, Figure::kMergedShare, kFromProfile,
     "ratio"},
    {"callback_drift", "callback", nullptr, Figure::kWorstDrift, 0, "count"},
    {"memory_beyond_baseline", nullptr, nullptr, Figure::kMemory, 4096, "KiB"},
};

// The per-turn ratios a figure is the median of; empty for the others, or
// where the case to divide by is missing.
std::vector<double> turn_ratios(const CaseResult& c, Figure f,
                                const std::vector<CaseResult>& cases) {
  const CaseResult* witness =
      find(cases, "cyclictest", c.condition, c.realtime);
  switch (f) {
    case Figure::kP50VsFloor:
      return c.turn_p50_ratio;
    case Figure::kP99VsFloor:
      return c.turn_p99_ratio;
    case Figure::kCpuVsFloor:
      return c.turn_cpu_ratio;
    case Figure::kP50VsCyclictest:
      if (witness == nullptr) return {};
      return paired_ratios(c.turn_p50_us, witness->turn_p50_us);
    case Figure::kP99VsCyclictest:
      if (witness == nullptr) return {};
      return paired_ratios(c.turn_p99_us, witness->turn_p99_us);
    default:
      return {};
  }
}

double figure_of(const CaseResult& c, Figure f) {
  switch (f) {
    case Figure::kMergedShare:
      return c.due == 0
                 ? 0
                 : static_cast<double>(c.merged()) / static_cast<double>(c.due);
    case Figure::kWorstDrift:
      return static_cast<double>(c.worst_drift);
    default:
      return 0;
  }
}

bool is_ratio_of_turns(Figure f) {
  return f == Figure::kP50VsFloor || f == Figure::kP99VsFloor ||
         f == Figure::kCpuVsFloor || f == Figure::kP50VsCyclictest ||
         f == Figure::kP99VsCyclictest;
}

// The bound a row sets on case c, or a negative value for none.
double bound_for(const TargetRow& row, const CaseResult& c) {
  if (row.bound != kFromProfile) return row.bound;
  for (const auto& p : load_profiles()) {
    if (p.name == c.condition)
      return c.realtime ? p.merged_realtime : p.merged_no_rt;
  }
  return -1;
}

}  // namespace

std::vector<Target> judge(const std::vector<CaseResult>& cases,
                          const RunInfo& info) {
  std::vector<Target> targets;
  const auto add = [&](std::string name, const TargetRow& row, double measured,
                       double bound) {
    const bool bounded = bound >= 0;
    targets.push_back({std::move(name), row.unit, measured, bound, bounded,
                       !bounded || measured <= bound});
  };
  bool realtime_present = false;
  for (const auto& c : cases) realtime_present = realtime_present || c.realtime;
  for (const TargetRow& row : kTargets) {
    if (row.figure == Figure::kMemory) {
      add(row.name, row, static_cast<double>(info.peak_kib - info.baseline_kib),
          row.bound);
    } else if (row.profile != nullptr) {
      const auto* c = find(cases, row.route, row.profile, realtime_present);
      if (c == nullptr) continue;
      if (!is_ratio_of_turns(row.figure)) {
        add(row.name, row, figure_of(*c, row.figure), row.bound);
        continue;
      }
      // A p99 of one turn rests on two or three samples: the p99 targets
      // are judged on the case's pooled p99 over the other's.
      if (row.figure == Figure::kP99VsFloor ||
          row.figure == Figure::kP99VsCyclictest) {
        const auto* base = find(
            cases, row.figure == Figure::kP99VsFloor ? "floor" : "cyclictest",
            c->condition, c->realtime);
        if (base == nullptr || base->p99_us <= 0) continue;
        add(row.name, row, c->p99_us / base->p99_us, row.bound);
        continue;
      }
      const std::vector<double> ratios = turn_ratios(*c, row.figure, cases);
      if (ratios.empty()) continue;  // nothing to divide by in this run
      const RatioSummary r = summarize(ratios);
      add(row.name, row, r.median, row.bound);
      targets.back().low95 = r.low;
      targets.back().high95 = r.high;
    } else {
      for (const auto& c : cases) {
        const double bound = bound_for(row, c);
        if (c.route != row.route || c.due == 0) continue;
        add(std::string(row.name) + "_" + run_label(c.realtime) + "_" +
                c.condition,
            row, figure_of(c, row.figure), bound);
      }
    }
  }
  return targets;
}

namespace {

std::string interval(const RatioSummary& r) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f-%.2f", r.low, r.high);
  return text;
}

std::string run_short(bool realtime) { return realtime ? "rt" : "no-rt"; }

// The ratio as a column of its own: "-" for the floor and cyclictest.
std::string ratio_column(const std::vector<double>& turns) {
  if (turns.empty()) return "-";
  char text[16];
  std::snprintf(text, sizeof text, "%.2f", summarize(turns).median);
  return text;
}

// Merges as a column: cyclictest counts none of its own, so "-".
std::string merged_column(const CaseResult& c) {
  return c.route == "cyclictest" ? "-" : std::to_string(c.merged());
}

void table_rows(std::FILE* out, const std::vector<CaseResult>& cases) {
  std::fprintf(out,
               "%-5s %-6s %-10s %6s %6s %6s %6s %7s %7s %6s %5s %5s %5s %5s\n",
               "run", "load", "route", "due", "deliv", "merged", "p50", "p99",
               "max", "cpu", "drift", "xp50", "xp99", "xcpu");
  for (const auto& c : cases) {
    char cpu[16] = "-";
    if (c.cpu_us_per_delivery >= 0)
      std::snprintf(cpu, sizeof cpu, "%.2f", c.cpu_us_per_delivery);
    std::fprintf(out,
                 "%-5s %-6s %-10s %6llu %6llu %6s %6.1f %7.1f %7.0f %6s "
                 "%5ld %5s %5s %5s\n",
                 run_short(c.realtime).c_str(), c.condition.c_str(),
                 c.route.c_str(), static_cast<unsigned long long>(c.due),
                 static_cast<unsigned long long>(c.delivered),
                 merged_column(c).c_str(), c.p50_us, c.p99_us, c.max_us, cpu,
                 c.worst_drift, ratio_column(c.turn_p50_ratio).c_str(),
                 ratio_column(c.turn_p99_ratio).c_str(),
                 ratio_column(c.turn_cpu_ratio).c_str());
  }
}

// Whether each run's floor could hold the least wake-up latency request:
// the routes ask for it the same way, through their held period.
void table_latency_request(std::FILE* out,
                           const std::vector<CaseResult>& cases) {
  std::fprintf(out,
               "\nleast wake-up latency request (floor, and the routes' "
               "held period):\n");
  for (const bool realtime : {true, false}) {
    bool ran = false, held = false;
    for (const auto& c : cases) {
      if (c.route != "floor" || c.realtime != realtime) continue;
      ran = true;
      held = held || c.latency_request;
    }
    if (ran)
      std::fprintf(out, "  %-5s %s\n", run_short(realtime).c_str(),
                   held ? "held" : "could not be held: no change, as allowed");
  }
}

// Each run's and route's thread once, and the ratios' intervals, each
// named for what it is.
void table_notes(std::FILE* out, const std::vector<CaseResult>& cases) {
  std::fprintf(out, "\nthreads:\n");
  std::vector<std::string> seen;
  for (const auto& c : cases) {
    const std::string line =
        "  " + run_short(c.realtime) + " " + c.route + ": " + c.thread_sched;
    if (c.thread_sched.empty() ||
        std::find(seen.begin(), seen.end(), line) != seen.end())
      continue;
    seen.push_back(line);
    std::fprintf(out, "%s\n", line.c_str());
  }
  table_latency_request(out, cases);
  std::fprintf(out,
               "\nintervals of the ratios to the floor (95%%; min-max where "
               "the turns are too few for one):\n");
  for (const auto& c : cases) {
    if (c.turn_p50_ratio.empty()) continue;
    const RatioSummary p50 = summarize(c.turn_p50_ratio);
    std::fprintf(out,
                 "  %-5s %-6s %-8s  p50 %-11s  p99 %-11s  cpu %-11s  %s of "
                 "%zu turns\n",
                 run_short(c.realtime).c_str(), c.condition.c_str(),
                 c.route.c_str(), interval(p50).c_str(),
                 interval(summarize(c.turn_p99_ratio)).c_str(),
                 interval(summarize(c.turn_cpu_ratio)).c_str(),
                 interval_kind(p50), p50.turns);
  }
}

void table_heading(std::FILE* out, const std::vector<CaseResult>& cases,
                   const RunInfo& info) {
  std::fprintf(out,
               "tick_bench %s (%s) on %s, %s (%s), %s\n"
               "CPUs %s (%zu of %u); %d s a case, 1 ms period; real-time "
               "scheduling %s\n",
               info.tool_version.c_str(), info.commit.c_str(),
               info.host.c_str(), info.kernel.c_str(), info.preemption.c_str(),
               info.start_time.c_str(), cpu_list(info.cpus).c_str(),
               info.cpus.size(), info.cpu_count, info.seconds,
               info.realtime_allowed ? "allowed" : "not allowed");
  if (info.interrupted)
    std::fprintf(out, "interrupted: only the cases run before Ctrl-C\n");
  for (const auto& load : info.loads) {
    std::fprintf(out, "  load %s %s: %s\n",
                 run_short(load.run == "realtime").c_str(),
                 load.profile.c_str(), load.command.c_str());
  }
  bool no_rt = false;
  for (const auto& c : cases) no_rt = no_rt || !c.realtime;
  std::fprintf(out,
               "\n(lateness in us after the due time; cpu: us per tick; "
               "drift: largest |delivered - due|\n at a whole second; x: "
               "median of the per-turn ratios to the floor%s)\n\n",
               no_rt ? ";\n no-rt: a run that gave up real-time scheduling, "
                       "as an ordinary user runs"
                     : "");
}

}  // namespace

std::size_t name_missed_targets(std::FILE* out,
                                const std::vector<Target>& targets) {
  std::size_t missed = 0;
  for (const auto& t : targets) {
    if (t.met) continue;
    ++missed;
    std::fprintf(out, "tick_bench: target %s missed: %g %s > %g\n",
                 t.name.c_str(), t.measured, t.measured_as.c_str(), t.bound);
  }
  return missed;
}

int targets_status(std::FILE* err, const std::vector<Target>& targets,
                   bool check) {
  return name_missed_targets(err, targets) > 0 && check ? kExitTargetMissed
                                                        : kExitRan;
}

bool print_table(std::FILE* out, const std::vector<CaseResult>& cases,
                 const std::vector<Target>& targets, const RunInfo& info) {
  table_heading(out, cases, info);
  table_rows(out, cases);
  table_notes(out, cases);
  std::fprintf(out, "\nresident memory: baseline %ld KiB, peak %ld KiB\n",
               info.baseline_kib, info.peak_kib);
  std::fprintf(out, "\ntargets:\n");
  for (const auto& t : targets) {
    char spread[32] = "";
    if (t.low95 != t.high95)
      std::snprintf(spread, sizeof spread, " (%.3f-%.3f)", t.low95, t.high95);
    if (!t.bounded) {
      std::fprintf(out, "  %-34s %8.3f %-5s    no target%s\n", t.name.c_str(),
                   t.measured, t.measured_as.c_str(), spread);
      continue;
    }
    std::fprintf(out, "  %-34s %8.3f %-5s <= %-6g %-6s%s\n", t.name.c_str(),
                 t.measured, t.measured_as.c_str(), t.bound,
                 t.met ? "met" : "MISSED", spread);
  }
  return !std::ferror(out);
}

std::string column_name(const CaseResult& c) {
  return run_label(c.realtime) + "/" + c.condition + "/" + c.route;
}

namespace {

// What cyclictest -h sums up of each column, over every sample of the case
// (those past the file's bins included), each in whole us as it counts them.
struct ColumnSummary {
  std::uint64_t least = 0, mean = 0, most = 0, overflows = 0;
};

ColumnSummary summarize_column(const CaseResult& c, std::size_t file_bins) {
  ColumnSummary s;
  const auto most = static_cast<std::uint64_t>(c.max_us);
  std::uint64_t samples = c.overflows, sum = c.overflows * most;
  bool first = true;
  for (std::size_t b = 0; b < c.bins.size(); ++b) {
    if (c.bins[b] == 0) continue;
    const auto us =
        static_cast<std::uint64_t>(LatencyHistogram::lower_edge_ns(b) / 1000);
    if (first) s.least = us;
    first = false;
    samples += c.bins[b];
    sum += c.bins[b] * us;
    if (us >= file_bins) s.overflows += c.bins[b];
  }
  if (first && c.overflows > 0) s.least = most;
  s.overflows += c.overflows;
  s.mean = samples ? sum / samples : 0;
  s.most = most;
  return s;
}

void histogram_heading(std::FILE* out, const std::vector<CaseResult>& cases,
                       const RunInfo& info) {
  std::fprintf(out,
               "# tick_bench %s (%s) on %s, %s, CPUs %s (%zu of %u), %d s a "
               "case: lateness after the due time in 1 us bins\n",
               info.tool_version.c_str(), info.commit.c_str(),
               info.host.c_str(), info.start_time.c_str(),
               cpu_list(info.cpus).c_str(), info.cpus.size(), info.cpu_count,
               info.seconds);
  std::fprintf(out, "# Columns:");
  for (const auto& c : cases) std::fprintf(out, " %s", column_name(c).c_str());
  std::fprintf(out, "\n# Histogram\n");
}

}  // namespace

bool write_histogram(std::FILE* out, const std::vector<CaseResult>& cases,
                     const RunInfo& info, std::size_t file_bins) {
  assert(file_bins >= 1 && file_bins <= LatencyHistogram::kMicrosecondRange);
  histogram_heading(out, cases, info);
  std::vector<std::vector<std::uint64_t>> us_bins;
  std::vector<std::uint64_t> total(cases.size());
  for (const auto& c : cases) {
    us_bins.push_back(microsecond_bins(c.bins));
    us_bins.back().resize(file_bins);
  }
  for (std::size_t b = 0; b < file_bins; ++b) {
    // cyclictest's own layout: the bin, a space, the columns by tabs.
    std::fprintf(out, "%06zu ", b);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      total[i] += us_bins[i][b];
      std::fprintf(out, "%s%06llu", i ? "\t" : "",
                   static_cast<unsigned long long>(us_bins[i][b]));
    }
    std::fprintf(out, "\n");
  }
  std::vector<ColumnSummary> sums;
  sums.reserve(cases.size());
  for (const auto& c : cases) sums.push_back(summarize_column(c, file_bins));
  const auto line = [&](const char* label, const char* format, auto field) {
    std::fprintf(out, "# %s:", label);
    for (std::size_t i = 0; i < cases.size(); ++i)
      std::fprintf(out, format, static_cast<unsigned long long>(field(i)));
    std::fprintf(out, "\n");
  };
  line("Total", " %09llu", [&](std::size_t i) { return total[i]; });
  line("Min Latencies", " %05llu",
       [&](std::size_t i) { return sums[i].least; });
  line("Avg Latencies", " %05llu", [&](std::size_t i) { return sums[i].mean; });
  line("Max Latencies", " %05llu", [&](std::size_t i) { return sums[i].most; });
  line("Histogram Overflows", " %05llu",
       [&](std::size_t i) { return sums[i].overflows; });
  // cyclictest lists the cycles of the first overflows and counts the rest
  // as others; no cycle is kept here, so every overflow is one of those.
  std::fprintf(out, "# Histogram Overflow at cycle number:\n");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::fprintf(out, "# Thread %zu:", i);
    if (sums[i].overflows > 0)
      std::fprintf(out, " # %05llu others",
                   static_cast<unsigned long long>(sums[i].overflows));
    std::fprintf(out, "\n");
  }
  std::fprintf(out, "\n");
  return !std::ferror(out);
}
