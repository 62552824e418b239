// tick_bench: how many ticks of the 1 ms timer arrive, how late, at what
// cost, against the floor of this machine: a thread that sleeps to absolute
// 1 ms deadlines itself. Each route runs under every load profile, idle to
// oversubscribed; with real-time rights, a child run without them stands
// beside.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_platform.h"
#include "case_result.h"
#include "cases.h"
#include "cyclictest.h"
#include "load.h"
#include "platform.h"
#include "report.h"

namespace {

struct Options {
  int seconds = 10;
  bool json = false;
  std::string histogram;
  bool child = false;  // the run without real-time rights, for the parent
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: tick_bench [--seconds N] [--json] [--histogram FILE]\n"
               "  --seconds N       length of each case (default 10)\n"
               "  --json            machine-readable output\n"
               "  --histogram FILE  lateness histograms in 1 us bins, as "
               "cyclictest -h\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      o.seconds = std::atoi(argv[++i]);
      if (o.seconds < 1 || o.seconds > 86400) usage();
    } else if (arg == "--json") {
      o.json = true;
    } else if (arg == "--histogram" && i + 1 < argc) {
      o.histogram = argv[++i];
    } else if (arg == "--without-realtime-child") {
      o.child = true;
    } else if (arg == "--spin-load" && i + 2 < argc) {
      const int threads = std::atoi(argv[i + 1]);
      spin(static_cast<unsigned>(threads > 0 ? threads : 1),
           std::atoi(argv[i + 2]) != 0);
    } else {
      usage();
    }
  }
  return o;
}

void progress(const char* what, const CaseOptions& c) {
  std::fprintf(stderr, "[tick_bench] %s, %s: %s\n",
               c.realtime ? "real-time" : "no-rt", c.condition.c_str(), what);
}

double ratio_or_zero(double a, double b) { return b > 0 ? a / b : 0; }

// A route's figures in one turn against the floor's in the same turn.
void note_turn_ratios(CaseResult& route, const CaseResult& floor) {
  route.turn_p50_ratio.push_back(ratio_or_zero(route.p50_us, floor.p50_us));
  route.turn_p99_ratio.push_back(ratio_or_zero(route.p99_us, floor.p99_us));
  route.turn_cpu_ratio.push_back(
      ratio_or_zero(route.cpu_us_per_delivery, floor.cpu_us_per_delivery));
}

// The floor and both routes in turns of one second each, so that all three
// meet the same moods of a shared machine; the order rotates from turn to
// turn so none always follows another. Each sums its turns and keeps its
// per-turn ratios to the floor.
std::vector<CaseResult> run_in_turns(const CaseOptions& c,
                                     const SchedInfo& service) {
  std::vector<CaseResult> totals(3);
  CaseOptions turn = c;
  turn.length = std::chrono::seconds(1);
  for (long s = 1; s <= c.length.count(); ++s) {
    progress(("second " + std::to_string(s) + " of " +
              std::to_string(c.length.count()) +
              " of floor, callback route, event route")
                 .c_str(),
             c);
    std::vector<CaseResult> slices(3);
    for (long i = 0; i < 3; ++i) {
      const auto which = static_cast<std::size_t>((s + i) % 3);
      // A route whose start could not be pinned runs its turn again (a few
      // times at most: a machine that never allows it is measured as is).
      for (std::uint64_t repeats = 0;; ++repeats) {
        slices[which] = which == 0   ? run_floor(turn, service)
                        : which == 1 ? run_callback_route(turn)
                                     : run_event_route(turn);
        slices[which].repeated_turns = repeats;
        if (slices[which].start_pinned || repeats == 3) break;
        progress("turn again: the timer's start was not pinned within 100 us",
                 c);
      }
    }
    note_turn_ratios(slices[1], slices[0]);
    note_turn_ratios(slices[2], slices[0]);
    for (std::size_t i = 0; i < 3; ++i) totals[i].add_slice(slices[i]);
  }
  const char* routes[] = {"floor", "callback", "event"};
  for (std::size_t i = 0; i < totals.size(); ++i) {
    totals[i].route = routes[i];
    totals[i].condition = c.condition;
    totals[i].realtime = c.realtime;
  }
  return totals;
}

// Every case of one run, under each load profile in turn.
std::vector<CaseResult> run_all(const Options& o, bool realtime,
                                std::vector<std::string>& load_tools) {
  std::vector<CaseResult> results;
  load_tools.clear();
  for (const LoadProfile& profile : load_profiles()) {
    const CaseOptions c{std::chrono::seconds(o.seconds), profile.name,
                        realtime};
    Load load = start_load(profile, o.seconds * 5 + 30);
    load_tools.push_back(profile.name + ": " +
                         (load.tool.empty() ? "none" : load.tool));
    if (load.process != -1) Sleep(500);  // let the load reach every core
    const SchedInfo service = probe_service_sched();
    for (auto& r : run_in_turns(c, service)) results.push_back(std::move(r));
    progress("cyclictest, where installed, for the same length", c);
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
  for (const auto& line : run_self(
           {"--seconds", std::to_string(o.seconds), "--without-realtime-child"},
           limit)) {
    if (auto r = deserialize(line)) results.push_back(*r);
  }
  return results;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::vector<std::string> load_tools;
  if (o.child) {
    if (!give_up_realtime()) return 1;
    for (const auto& r : run_all(o, false, load_tools))
      std::printf("%s\n", serialize(r).c_str());
    return 0;
  }

  RunInfo info;
  info.seconds = o.seconds;
  info.realtime_allowed = may_use_realtime();
  info.baseline_kib = resident_kib();
  std::vector<CaseResult> cases = run_all(o, info.realtime_allowed, load_tools);
  info.peak_kib = std::max(peak_resident_kib(), resident_kib());
  if (info.realtime_allowed) {
    for (auto& r : run_child_without_realtime(o)) cases.push_back(std::move(r));
  }
  info.load_tools = load_tools;

  const std::vector<Target> targets = judge(cases, info);
  if (o.json) {
    print_json(stdout, cases, targets, info);
  } else {
    print_table(stdout, cases, targets, info);
  }
  if (!o.histogram.empty() && !write_histogram(o.histogram, cases)) {
    std::fprintf(stderr, "tick_bench: cannot write %s\n", o.histogram.c_str());
    return 1;
  }
  return 0;
}
