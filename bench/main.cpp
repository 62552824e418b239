// tick_bench: how many ticks of the 1 ms timer arrive, how late, at what
// cost, against the floor of this machine: a thread that sleeps to absolute
// 1 ms deadlines itself. Each route runs idle and with every core busy; with
// real-time rights, a child run without them stands beside.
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
               "  --histogram FILE  lateness histograms in 1 us bins, as cyclictest -h\n");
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
    } else if (arg == "--spin-load") {
      spin_every_core();
    } else {
      usage();
    }
  }
  return o;
}

void progress(const char* what, const CaseOptions& c) {
  std::fprintf(stderr, "[tick_bench] %s, %s: %s\n", c.realtime ? "real-time" : "no-rt",
               c.condition.c_str(), what);
}

// The floor and both routes in turns of one second each, so that all three
// meet the same moods of a shared machine; the order rotates from turn to
// turn so none always follows another. Each sums its turns.
std::vector<CaseResult> run_in_turns(const CaseOptions& c, const SchedInfo& service) {
  std::vector<CaseResult> totals(3);
  CaseOptions turn = c;
  turn.length = std::chrono::seconds(1);
  const auto run_one = [&](long which) {
    switch (which) {
      case 0: totals[0].add_slice(run_floor(turn, service)); break;
      case 1: totals[1].add_slice(run_callback_route(turn)); break;
      default: totals[2].add_slice(run_event_route(turn)); break;
    }
  };
  for (long s = 1; s <= c.length.count(); ++s) {
    progress(("second " + std::to_string(s) + " of " + std::to_string(c.length.count()) +
              " of floor, callback route, event route").c_str(), c);
    for (long i = 0; i < 3; ++i) run_one((s + i) % 3);
  }
  const char* routes[] = {"floor", "callback", "event"};
  for (std::size_t i = 0; i < totals.size(); ++i) {
    totals[i].route = routes[i];
    totals[i].condition = c.condition;
    totals[i].realtime = c.realtime;
  }
  return totals;
}

// Every case of one run, idle and then loaded.
std::vector<CaseResult> run_all(const Options& o, bool realtime, std::string& load_tool) {
  std::vector<CaseResult> results;
  for (const char* condition : {"idle", "loaded"}) {
    const CaseOptions c{std::chrono::seconds(o.seconds), condition, realtime};
    Load load;
    if (c.condition == "loaded") {
      load = start_load(o.seconds * 5 + 30);
      load_tool = load.tool;
      Sleep(500);  // let the load reach every core
    }
    const SchedInfo service = probe_service_sched();
    for (auto& r : run_in_turns(c, service)) results.push_back(std::move(r));
    progress("cyclictest, where installed, for the same length", c);
    if (auto reference = run_cyclictest(c, service)) results.push_back(*reference);
    stop_load(load);
  }
  return results;
}

// Runs this program again without real-time rights and reads its cases.
std::vector<CaseResult> run_child_without_realtime(const Options& o) {
  std::vector<CaseResult> results;
  // Its cases take about eight times the case length; allow ample more.
  const int limit = 20 * o.seconds + 120;
  for (const auto& line : run_self({"--seconds", std::to_string(o.seconds),
                                    "--without-realtime-child"},
                                   limit)) {
    if (auto r = deserialize(line)) results.push_back(*r);
  }
  return results;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::string load_tool;
  if (o.child) {
    if (!give_up_realtime()) return 1;
    for (const auto& r : run_all(o, false, load_tool)) std::printf("%s\n", serialize(r).c_str());
    return 0;
  }

  RunInfo info;
  info.seconds = o.seconds;
  info.realtime_allowed = may_use_realtime();
  info.baseline_kib = resident_kib();
  std::vector<CaseResult> cases = run_all(o, info.realtime_allowed, load_tool);
  info.peak_kib = std::max(peak_resident_kib(), resident_kib());
  if (info.realtime_allowed) {
    for (auto& r : run_child_without_realtime(o)) cases.push_back(std::move(r));
  }
  info.load_tool = load_tool;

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
