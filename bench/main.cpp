// tick_bench: how many ticks of the 1 ms timer arrive, how late, at what
// cost, against the floor of this machine: a thread that sleeps to absolute
// 1 ms deadlines itself. Each route runs under every load profile, idle to
// oversubscribed; with real-time rights, a child run without them stands
// beside.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_platform.h"
#include "case_result.h"
#include "cases.h"
#include "cyclictest.h"
#include "load.h"
#include "options.h"
#include "platform.h"
#include "progress.h"
#include "report.h"
#include "scale.h"

namespace {

double ratio_or_zero(double a, double b) { return b > 0 ? a / b : 0; }

// A route's figures in one turn against the floor's in the same turn.
void note_turn_ratios(CaseResult& route, const CaseResult& floor) {
  route.turn_p50_ratio.push_back(ratio_or_zero(route.p50_us, floor.p50_us));
  route.turn_p99_ratio.push_back(ratio_or_zero(route.p99_us, floor.p99_us));
  route.turn_cpu_ratio.push_back(
      ratio_or_zero(route.cpu_us_per_delivery, floor.cpu_us_per_delivery));
}

// One turn of one of the three: 0 the floor, 1 the callback, 2 the event
// route. A route whose start could not be pinned runs its turn again (a few
// times at most: a machine that never allows it is measured as is).
CaseResult run_turn(std::size_t which, const CaseOptions& turn,
                    const SchedInfo& service, Progress& progress) {
  for (std::uint64_t repeats = 0;; ++repeats) {
    CaseResult r = which == 0   ? run_floor(turn, service)
                   : which == 1 ? run_callback_route(turn)
                                : run_event_route(turn);
    r.repeated_turns = repeats;
    if (r.start_pinned || repeats == 3) return r;
    progress.note("turn again: the timer's start was not pinned within 100 us");
  }
}

// The floor and the routes chosen in turns of one second each, so that all
// meet the same moods of a shared machine; the order rotates from turn to
// turn so none always follows another. Each sums its turns and keeps its
// per-turn ratios to the floor.
std::vector<CaseResult> run_in_turns(const CaseOptions& c,
                                     const SchedInfo& service, const Options& o,
                                     Progress& progress) {
  const char* names[] = {"floor", "callback", "event"};
  const bool chosen[] = {true, o.callback, o.event};
  std::vector<CaseResult> totals(3);
  CaseOptions turn = c;
  turn.length = std::chrono::seconds(1);
  for (long s = 1; s <= c.length.count(); ++s) {
    progress.second(s);
    std::vector<CaseResult> slices(3);
    for (long i = 0; i < 3; ++i) {
      const auto which = static_cast<std::size_t>((s + i) % 3);
      if (chosen[which])
        slices[which] = run_turn(which, turn, service, progress);
    }
    for (std::size_t i = 1; i < 3; ++i) {
      if (chosen[i]) note_turn_ratios(slices[i], slices[0]);
    }
    for (std::size_t i = 0; i < 3; ++i) {
      if (chosen[i]) totals[i].add_slice(slices[i]);
    }
  }
  std::vector<CaseResult> results;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!chosen[i]) continue;
    totals[i].route = names[i];
    totals[i].condition = c.condition;
    totals[i].realtime = c.realtime;
    results.push_back(std::move(totals[i]));
  }
  return results;
}

// Every case of one run, under each chosen load profile in turn.
std::vector<CaseResult> run_all(const Options& o, bool realtime,
                                Progress& progress,
                                std::vector<std::string>& load_tools) {
  std::vector<CaseResult> results;
  load_tools.clear();
  for (const LoadProfile& profile : load_profiles()) {
    bool chosen = false;
    for (const auto& p : o.profiles) chosen = chosen || p == profile.name;
    if (!chosen) continue;
    const CaseOptions c{std::chrono::seconds(o.seconds), profile.name,
                        realtime};
    progress.start_case(c);
    Load load = start_load(profile, o.seconds * 5 + 30);
    load_tools.push_back(profile.name + ": " +
                         (load.tool.empty() ? "none" : load.tool));
    if (load.process != -1) Sleep(500);  // let the load reach every core
    const SchedInfo service = probe_service_sched();
    for (auto& r : run_in_turns(c, service, o, progress))
      results.push_back(std::move(r));
    progress.note("cyclictest, where installed, for the same length");
    if (auto reference = run_cyclictest(c, service))
      results.push_back(*reference);
    stop_load(load);
  }
  return results;
}

// Runs this program again without real-time rights and reads its cases.
std::vector<CaseResult> run_child_without_realtime(const Options& o) {
  std::vector<CaseResult> results;
  // Its cases take about twenty times the case length; allow ample more.
  const int limit = 40 * o.seconds + 300;
  for (const auto& line : run_self(child_arguments(o), limit)) {
    if (auto r = deserialize(line)) results.push_back(*r);
  }
  return results;
}

int run_as_child(const Options& o) {
  end_with_parent(o.parent);
  if (!give_up_realtime()) return 1;
  Progress progress(o, 1, "no-rt ");
  std::vector<std::string> load_tools;
  for (const auto& r : run_all(o, false, progress, load_tools))
    std::printf("%s\n", serialize(r).c_str());
  return std::fflush(stdout) == 0 ? 0 : kExitOutputFailed;
}

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

RunInfo describe_run(const Options& o, bool realtime) {
  RunInfo info;
  info.seconds = o.seconds;
  info.realtime_allowed = realtime;
  info.tool_version = TICK_VERSION;
  info.commit = TICK_COMMIT;
  const HostFacts host = host_facts();
  info.host = host.host;
  info.kernel = host.kernel;
  info.cpu_model = host.cpu_model;
  info.cpu_count = std::thread::hardware_concurrency();
  info.start_time = utc_now();
  info.command_line = o.command_line;
  info.profiles = o.profiles;
  info.routes = chosen_routes(o);
  info.runs_realtime = o.realtime_run || !realtime;
  info.runs_no_rt = realtime && o.no_rt_run;
  info.histogram = o.histogram;
  info.check = o.check;
  return info;
}

// A stopgap until the scale run has its own subcommand: --scale[=N,N...]
// with --seconds N, --json and --check. Null unless argv[1] is --scale.
bool scale_options(int argc, char** argv, ScaleOptions& o) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (first.rfind("--scale", 0) != 0) return false;
  if (first.size() > 7 && first[7] == '=') {
    o.counts.clear();
    for (const char* c = argv[1] + 8; *c != '\0';) {
      char* end = nullptr;
      o.counts.push_back(static_cast<int>(std::strtol(c, &end, 10)));
      c = *end == ',' ? end + 1 : end;
      if (end == c && *c != '\0') o.counts.back() = 0;
      if (o.counts.back() < 1 || o.counts.back() > 10000) return false;
    }
  }
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) o.seconds = std::atoi(argv[++i]);
    o.json = o.json || arg == "--json";
    o.check = o.check || arg == "--check";
  }
  return o.seconds >= 1 && !o.counts.empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (ScaleOptions scale; scale_options(argc, argv, scale))
    return run_scale(scale);
  std::vector<std::string> profile_names;
  for (const auto& p : load_profiles()) profile_names.push_back(p.name);
  const Options o = parse_options(argc, argv, profile_names);
  if (o.child) return run_as_child(o);

  // Every output path is checked before the first case, not after an hour.
  std::FILE* histogram = nullptr;
  if (!o.histogram.empty()) {
    histogram = std::fopen(o.histogram.c_str(), "w");
    if (histogram == nullptr) {
      std::fprintf(stderr, "tick_bench: cannot write %s: %s\n",
                   o.histogram.c_str(), std::strerror(errno));
      return kExitOutputFailed;
    }
  }
  RunInfo info = describe_run(o, may_use_realtime());
  Progress progress(o, (info.runs_realtime ? 1 : 0) + (info.runs_no_rt ? 1 : 0),
                    "");
  info.baseline_kib = resident_kib();
  std::vector<CaseResult> cases;
  if (info.runs_realtime) {
    cases = run_all(o, info.realtime_allowed, progress, info.load_tools);
  }
  info.peak_kib = std::max(peak_resident_kib(), resident_kib());
  if (info.runs_no_rt) {
    progress.hand_to_child();
    for (auto& r : run_child_without_realtime(o)) cases.push_back(std::move(r));
  }

  const std::vector<Target> targets = judge(cases, info);
  bool written = o.json ? print_json(stdout, cases, targets, info)
                        : print_table(stdout, cases, targets, info);
  written = std::fflush(stdout) == 0 && !std::ferror(stdout) && written;
  if (!written) std::fprintf(stderr, "tick_bench: cannot write the results\n");
  if (histogram != nullptr && !write_histogram(histogram, cases)) {
    std::fprintf(stderr, "tick_bench: cannot write %s\n", o.histogram.c_str());
    written = false;
  }
  if (!written) return kExitOutputFailed;
  if (o.check) {
    for (const auto& t : targets) {
      if (!t.met) return kExitTargetMissed;
    }
  }
  return kExitRan;
}
