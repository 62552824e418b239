// tick_bench: how many ticks of the 1 ms timer arrive, how late, at what
// cost, against the floor of this machine: a thread that sleeps to absolute
// 1 ms deadlines itself. Each route runs under every load profile, idle to
// oversubscribed; with real-time rights, a child run without them stands
// beside.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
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

namespace {

double ratio_or_zero(double a, double b) { return b > 0 ? a / b : 0; }

// A route's figures in one turn against the floor's in the same turn. A
// turn in which the floor delivered nothing (its thread started after the
// turn had ended, on a host that stalled) sets nothing to compare against.
void note_turn_ratios(CaseResult& route, const CaseResult& floor) {
  if (floor.delivered == 0) return;
  route.turn_p50_ratio.push_back(ratio_or_zero(route.p50_us, floor.p50_us));
  route.turn_p99_ratio.push_back(ratio_or_zero(route.p99_us, floor.p99_us));
  route.turn_cpu_ratio.push_back(
      ratio_or_zero(route.cpu_us_per_delivery, floor.cpu_us_per_delivery));
}

// The cases that take turns: the floor first, the one the others are
// measured against.
enum Turn : std::size_t {
  kFloor,
  kCallback,
  kEvent,
  kFloorDeep,
  kCyclictest,
  kTurnKinds
};

// One turn of one case. A route whose start could not be pinned runs its
// turn again (a few times at most: a machine that never allows it is
// measured as is).
CaseResult run_turn(std::size_t which, const CaseOptions& turn,
                    const SchedInfo& service, Progress& progress) {
  for (std::uint64_t repeats = 0;; ++repeats) {
    CaseResult r = which == kFloor       ? run_floor(turn, service, true)
                   : which == kFloorDeep ? run_floor(turn, service, false)
                   : which == kCallback  ? run_callback_route(turn)
                                         : run_event_route(turn);
    r.repeated_turns = repeats;
    if (r.start_pinned || repeats == 3) return r;
    progress.note("turn again: the timer's start was not pinned within 100 us");
  }
}

// A turn's length: short enough that a case of a few seconds has dozens of
// turns, so the median of per-turn ratios has a narrow interval; long
// enough that a turn's p99 rests on a few samples beyond it.
constexpr std::chrono::milliseconds kTurnLength{250};

// The floor and the chosen cases in short turns, so that all meet the same
// moods of a shared machine; the order rotates from turn to turn so none
// always follows another. Each sums its turns and keeps its per-turn
// figures and ratios to the floor. The floor without the latency request
// runs only where the machine is left idle: elsewhere its CPUs are kept
// busy and it would show the same. cyclictest, where it runs, takes turns
// too, so that a route's figure can be set against its in the same turn.
std::vector<CaseResult> run_in_turns(const CaseOptions& c,
                                     const SchedInfo& service, const Options& o,
                                     bool idle, Progress& progress) {
  const char* names[] = {"floor", "callback", "event", "floor-deep",
                         "cyclictest"};
  bool chosen[] = {true, o.callback, o.event, idle, true};
  std::vector<std::size_t> order;
  for (std::size_t k = 0; k < kTurnKinds; ++k) {
    if (chosen[k]) order.push_back(k);
  }
  std::vector<CaseResult> totals(kTurnKinds);
  CaseOptions turn = c;
  turn.length = kTurnLength;
  const auto turns = static_cast<long>(c.length / kTurnLength);
  const auto turns_a_second =
      static_cast<long>(std::chrono::seconds(1) / kTurnLength);
  for (long t = 0; t < turns; ++t) {
    if (t % turns_a_second == 0) progress.second(t / turns_a_second + 1);
    std::vector<CaseResult> slices(kTurnKinds);
    for (std::size_t i = 0; i < order.size(); ++i) {
      const std::size_t which =
          order[(static_cast<std::size_t>(t) + i) % order.size()];
      if (which == kCyclictest) {
        // Not installed, or not allowed here: then for none of the turns.
        auto witness = run_cyclictest(turn, service);
        if (!witness) chosen[kCyclictest] = false;
        if (witness) slices[which] = *witness;
      } else {
        slices[which] = run_turn(which, turn, service, progress);
      }
      slices[which].turn_p50_us.push_back(slices[which].p50_us);
      slices[which].turn_p99_us.push_back(slices[which].p99_us);
    }
    for (const std::size_t k : order) {
      if (!chosen[k]) continue;
      if (k != kFloor && k != kCyclictest)
        note_turn_ratios(slices[k], slices[kFloor]);
      totals[k].add_slice(slices[k]);
    }
    if (!chosen[kCyclictest])
      std::erase(order, static_cast<std::size_t>(kCyclictest));
  }
  std::vector<CaseResult> results;
  for (const std::size_t k :
       {kFloor, kFloorDeep, kCallback, kEvent, kCyclictest}) {
    if (!chosen[k] || totals[k].due == 0) continue;
    totals[k].route = names[k];
    totals[k].condition = c.condition;
    totals[k].realtime = c.realtime;
    results.push_back(std::move(totals[k]));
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
    for (auto& r : run_in_turns(c, service, o, profile.threads == 0, progress))
      results.push_back(std::move(r));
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

}  // namespace

int main(int argc, char** argv) {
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
  // The table names a miss itself; JSON goes to a machine, so a person
  // watching the run learns of it here.
  if (o.json) name_missed_targets(stderr, targets);
  if (o.check) {
    for (const auto& t : targets) {
      if (!t.met) return kExitTargetMissed;
    }
  }
  return kExitRan;
}
