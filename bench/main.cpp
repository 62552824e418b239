// tick_bench: how many ticks of the 1 ms timer arrive, how late, at what
// cost, against the floor of this machine: a thread that sleeps to absolute
// 1 ms deadlines itself. Each route runs under every load profile, idle to
// oversubscribed; with real-time rights, a child run without them stands
// beside.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench_platform.h"
#include "case_result.h"
#include "cases.h"
#include "compare.h"
#include "cyclictest.h"
#include "explain_report.h"
#include "explain_run.h"
#include "exports.h"
#include "load.h"
#include "options.h"
#include "output_file.h"
#include "platform.h"
#include "progress.h"
#include "report.h"
#include "results_json.h"
#include "run_info.h"
#include "scale.h"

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
// With --explain, every other turn is traced and split; its figures stay
// out of the cases, so their ratios and targets are measured untraced.
std::vector<CaseResult> run_in_turns(const CaseOptions& c,
                                     const SchedInfo& service, const Options& o,
                                     bool idle, ToolRun& cyclictest,
                                     Progress& progress, Explainer* explain) {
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
  for (long t = 0; t < turns && !interrupted(); ++t) {
    if (t % turns_a_second == 0) progress.turn(t / turns_a_second + 1);
    std::vector<CaseResult> slices(kTurnKinds);
    const bool traced = explain != nullptr && explain->begin_turn(t);
    for (std::size_t i = 0; i < order.size(); ++i) {
      const std::size_t which =
          order[(static_cast<std::size_t>(t) + i) % order.size()];
      if (which == kCyclictest) {
        // Not installed, or not allowed here: then for none of the turns.
        CyclictestWakes wakes;
        auto witness = run_cyclictest(turn, service, cyclictest.command,
                                      explain != nullptr ? &wakes : nullptr);
        cyclictest.ran = witness.has_value();
        if (!witness) chosen[kCyclictest] = false;
        if (witness) slices[which] = *witness;
        if (witness && explain != nullptr)
          explain->note_witness(which, std::move(wakes));
      } else {
        turn.log = explain != nullptr ? explain->log(which) : nullptr;
        slices[which] = run_turn(which, turn, service, progress);
      }
      slices[which].turn_p50_us.push_back(slices[which].p50_us);
      slices[which].turn_p99_us.push_back(slices[which].p99_us);
    }
    if (explain != nullptr) explain->end_turn(c.condition, c.realtime);
    for (const std::size_t k : order) {
      if (!chosen[k] || traced) continue;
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

// Every case of one run, under each chosen load profile in turn, and the
// programs it ran beside them. A case Ctrl-C cut short is left out.
std::vector<CaseResult> run_all(const Options& o, bool realtime,
                                Progress& progress, std::vector<ToolRun>& loads,
                                std::vector<ToolRun>& cyclictest,
                                Explainer* explain = nullptr) {
  std::vector<CaseResult> results;
  for (const LoadProfile& profile : load_profiles()) {
    bool chosen = false;
    for (const auto& p : o.profiles) chosen = chosen || p == profile.name;
    if (!chosen || interrupted()) continue;
    const CaseOptions c{std::chrono::seconds(o.seconds), profile.name,
                        realtime};
    progress.start_case(c);
    Load load = start_load(profile, o.seconds * 5 + 30);
    if (!load.command.empty())
      loads.push_back({run_label(realtime), profile.name, load.command});
    if (load.process != -1) Sleep(500);  // let the load reach every core
    const SchedInfo service = probe_service_sched();
    ToolRun witness{run_label(realtime), profile.name, "", false};
    std::vector<CaseResult> found = run_in_turns(
        c, service, o, profile.threads == 0, witness, progress, explain);
    if (!witness.command.empty()) cyclictest.push_back(witness);
    stop_load(load);
    if (interrupted()) break;
    for (auto& r : found) results.push_back(std::move(r));
  }
  progress.finish();
  return results;
}

// Runs this program again without real-time rights and reads its report.
ChildReport run_child_without_realtime(const Options& o) {
  // Its cases take about twenty times the case length; allow ample more.
  const int limit = 40 * o.seconds + 300;
  return read_child_lines(run_self(child_arguments(o), limit));
}

int run_as_child(const Options& o) {
  end_with_parent(o.parent);
  catch_interrupt();
  if (!give_up_realtime()) return 1;
  Progress progress(o, 1, "no-rt run: ", cyclictest_available());
  std::vector<ToolRun> loads, cyclictest;
  const auto cases = run_all(o, false, progress, loads, cyclictest);
  for (const auto& l : loads) std::printf("%s\n", load_line(l).c_str());
  for (const auto& r : cyclictest)
    std::printf("%s\n", cyclictest_line(r).c_str());
  for (const auto& r : cases) std::printf("%s\n", case_line(r).c_str());
  return std::fflush(stdout) == 0 ? 0 : kExitOutputFailed;
}

struct Outputs {
  std::FILE *histogram = nullptr, *json = nullptr, *csv = nullptr,
            *markdown = nullptr;
};

bool open_outputs(const Options& o, Outputs& out) {
  return open_output(o.histogram, out.histogram) &&
         open_output(o.export_json, out.json) &&
         open_output(o.export_csv, out.csv) &&
         open_output(o.export_markdown, out.markdown);
}

// Every output asked for; false when any could not be written.
bool write_outputs(const Options& o, Outputs& out,
                   const std::vector<CaseResult>& cases,
                   const std::vector<Target>& targets, const RunInfo& info) {
  bool written = o.json ? print_json(stdout, cases, targets, info)
                        : print_table(stdout, cases, targets, info) &&
                              (!info.explain.ran ||
                               print_explain(stdout, info.explain, 5));
  written = std::fflush(stdout) == 0 && !std::ferror(stdout) && written;
  if (!written) std::fprintf(stderr, "tick_bench: cannot write the results\n");
  written =
      finish_output(out.histogram, o.histogram,
                    [&](std::FILE* f) {
                      return write_histogram(f, cases, info, o.histogram_bins);
                    }) &&
      written;
  written = finish_output(out.json, o.export_json,
                          [&](std::FILE* f) {
                            return print_json(f, cases, targets, info);
                          }) &&
            written;
  written = finish_output(out.csv, o.export_csv,
                          [&](std::FILE* f) { return write_csv(f, cases); }) &&
            written;
  written = finish_output(out.markdown, o.export_markdown,
                          [&](std::FILE* f) {
                            return write_markdown(f, cases) &&
                                   (!info.explain.ran ||
                                    write_explain_markdown(f, info.explain));
                          }) &&
            written;
  return written;
}

// Ctrl-C before any case finished: no result to give, so no report and no
// export file (each is still empty, opened before the run).
int report_nothing_ran(const Options& o, Outputs& out) {
  std::fprintf(stderr,
               "tick_bench: interrupted before any case finished: nothing "
               "ran\n");
  for (auto [file, path] :
       {std::pair{out.histogram, &o.histogram},
        std::pair{out.json, &o.export_json}, std::pair{out.csv, &o.export_csv},
        std::pair{out.markdown, &o.export_markdown}}) {
    if (file == nullptr) continue;
    std::fclose(file);
    std::remove(path->c_str());
  }
  return kExitInterrupted;
}

int run_benchmark(const Options& o) {
  // Traced: the turn's names as run_in_turns numbers them.
  std::unique_ptr<Explainer> explainer;
  if (o.explain) {
    explainer = std::make_unique<Explainer>(
        std::vector<std::string>{"floor", "callback", "event", "floor-deep",
                                 "cyclictest"},
        o.explain_above_us);
    if (!o.explain_record.empty()) explainer->record_to(o.explain_record);
    std::string error;
    if (!explainer->open(allowed_cpus(), error)) {
      std::fprintf(stderr, "tick_bench: %s\n", error.c_str());
      return kExitUsage;
    }
  }
  const bool realtime = may_use_realtime();
  if (o.rt_only && !realtime) {
    std::fprintf(stderr,
                 "tick_bench: --rt-only: this process may not use real-time "
                 "scheduling (it needs CAP_SYS_NICE or an RLIMIT_RTPRIO above "
                 "0), so only the no-rt run could happen; run without "
                 "--rt-only, or with --no-rt\n");
    return kExitUsage;
  }
  Outputs out;
  if (!open_outputs(o, out)) return kExitOutputFailed;
  catch_interrupt();
  RunInfo info = describe_run(o, realtime);
  const auto began = std::chrono::steady_clock::now();
  Progress progress(o, (info.runs_realtime ? 1 : 0) + (info.runs_no_rt ? 1 : 0),
                    "", cyclictest_available());
  info.baseline_kib = resident_kib();
  std::vector<CaseResult> cases;
  if (info.runs_realtime) {
    cases = run_all(o, info.realtime_allowed, progress, info.loads,
                    info.cyclictest, explainer.get());
  }
  // The trace ends with the traced run: the no-rt child runs untraced.
  if (explainer) info.explain = explainer->finish();
  info.peak_kib = std::max(peak_resident_kib(), resident_kib());
  if (info.runs_no_rt && !interrupted()) {
    progress.hand_to_child();
    ChildReport child = run_child_without_realtime(o);
    for (auto& r : child.cases) cases.push_back(std::move(r));
    for (auto& l : child.loads) info.loads.push_back(std::move(l));
    for (auto& r : child.cyclictest) info.cyclictest.push_back(std::move(r));
  }
  info.end_time = utc_now();
  info.duration_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began)
          .count();
  info.interrupted = interrupted();
  if (info.interrupted && cases.empty()) return report_nothing_ran(o, out);

  std::vector<Target> targets = judge(cases, info);
  for (auto& t : explain_targets(info.explain)) targets.push_back(std::move(t));
  const bool written = write_outputs(o, out, cases, targets, info);
  const int status = targets_status(stderr, targets, o.check);
  if (!written) return kExitOutputFailed;
  if (info.interrupted) return kExitInterrupted;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> profile_names;
  for (const auto& p : load_profiles()) profile_names.push_back(p.name);
  const Options o = parse_options(argc, argv, profile_names);
  switch (o.command) {
    case Command::compare:
      return run_compare(o.compare);
    case Command::scale:
      return run_scale(o.scale);
    case Command::run:
      break;
  }
  return o.child ? run_as_child(o) : run_benchmark(o);
}
