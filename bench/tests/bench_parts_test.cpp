// The benchmark's parts that need no timer: the histogram file as a
// cyclictest reader reads it, the profiles' sizes, the child's lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "case_result.h"
#include "latency_histogram.h"
#include "load.h"
#include "report.h"
#include "results_json.h"

namespace {

using std::chrono::microseconds;

// Builds a result from chosen latenesses in microseconds, with due equal to delivered so that
// nothing counts as lost. Tests then overwrite the fields they care about.
CaseResult case_with(const char* route, const std::vector<long>& lateness_us) {
  LatencyHistogram h;
  for (long us : lateness_us) h.add(microseconds(us));
  CaseResult c;
  c.route = route;
  c.condition = "idle";
  c.realtime = true;
  c.due = c.delivered = h.count();
  c.take(h);
  return c;
}

// What a reader of cyclictest -h files takes from one: the bin rows, and
// the summary lines by their label, one value a column.
struct CyclictestFile {
  std::vector<std::vector<unsigned long long>> rows;  // bin, then columns
  std::map<std::string, std::vector<unsigned long long>> summary;
  // Lines that are neither comments nor well-formed rows, kept whole so that a failing test can
  // show the first one.
  std::vector<std::string> bad_rows;
  std::vector<std::string> overflow_cycles;  // the "# Thread N:" lines
};

CyclictestFile read_cyclictest(const std::string& path) {
  CyclictestFile f;
  std::ifstream in(path);
  const std::regex row(R"(^\d{6} \d{6}(\t\d{6})*$)");
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;  // cyclictest ends with an empty line
    if (line.rfind("# Thread ", 0) == 0) f.overflow_cycles.push_back(line);
    if (line.rfind("# ", 0) == 0) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::istringstream values(line.substr(colon + 1));
      auto& list = f.summary[line.substr(2, colon - 2)];
      for (unsigned long long v = 0; values >> v;) list.push_back(v);
      continue;
    }
    if (!std::regex_match(line, row)) {
      f.bad_rows.push_back(line);
      continue;
    }
    std::istringstream values(line);
    f.rows.emplace_back();
    for (unsigned long long v = 0; values >> v;) f.rows.back().push_back(v);
  }
  return f;
}

// cyclictest -h's fixed form: as many 1 us lines as asked, whatever the
// run; a lateness of that many us or more is an overflow, as cyclictest
// counts one; least, mean and most over every sample, overflows included.
TEST(HistogramFile, ReadsBackAsCyclictestWritesIt) {
  const std::vector<CaseResult> cases{
      case_with("floor", {3, 3, 5, 12000}),
      case_with("callback", {0, 1, 1, 1, 1999, 2000, 30000}),
      case_with("event", {1500}),
  };
  const std::size_t file_bins = 2000;
  RunInfo info;
  info.host = "testhost";
  const std::string path = "histogram_file_test.txt";
  std::FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(write_histogram(out, cases, info, file_bins));
  ASSERT_EQ(std::fclose(out), 0);
  const CyclictestFile f = read_cyclictest(path);
  std::ifstream in(path);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  std::remove(path.c_str());

  EXPECT_EQ(first.rfind("# tick_bench ", 0), 0U) << first;
  EXPECT_EQ(second,
            "# Columns: realtime/idle/floor realtime/idle/callback "
            "realtime/idle/event");
  EXPECT_TRUE(f.bad_rows.empty()) << f.bad_rows.front();
  ASSERT_EQ(f.rows.size(), file_bins);
  std::vector<unsigned long long> summed(cases.size());
  for (std::size_t b = 0; b < f.rows.size(); ++b) {
    const auto& r = f.rows[b];
    ASSERT_EQ(r.size(), cases.size() + 1);
    ASSERT_EQ(r[0], b);
    for (std::size_t i = 0; i < cases.size(); ++i) summed[i] += r[i + 1];
  }
  EXPECT_EQ(f.rows[1999][2], 1U);  // 1 us bins above 1 ms too
  EXPECT_EQ(f.rows[1500][3], 1U);
  const std::vector<unsigned long long> overflows{1, 2, 0}, least{3, 0, 1500},
      mean{3002, 4857, 1500}, most{12000, 30000, 1500};
  for (const char* label : {"Total", "Min Latencies", "Avg Latencies",
                            "Max Latencies", "Histogram Overflows"}) {
    ASSERT_EQ(f.summary.count(label), 1U) << label;
    ASSERT_EQ(f.summary.at(label).size(), cases.size()) << label;
  }
  EXPECT_EQ(f.summary.count("Histogram Overflow at cycle number"), 1U);
  EXPECT_EQ(
      f.overflow_cycles,
      (std::vector<std::string>{"# Thread 0: # 00001 others",
                                "# Thread 1: # 00002 others", "# Thread 2:"}));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].route);
    EXPECT_EQ(f.summary.at("Total")[i], summed[i]);
    EXPECT_EQ(f.summary.at("Total")[i] + f.summary.at("Histogram Overflows")[i],
              cases[i].delivered);
    EXPECT_EQ(f.summary.at("Histogram Overflows")[i], overflows[i]);
    EXPECT_EQ(f.summary.at("Min Latencies")[i], least[i]);
    EXPECT_EQ(f.summary.at("Avg Latencies")[i], mean[i]);
    EXPECT_EQ(f.summary.at("Max Latencies")[i], most[i]);
  }
}

// A result that misses two targets: both are named on stderr whatever the
// output mode, and only --check turns them into exit status 1.
TEST(MissedTargets, AreNamedAndSetTheStatusWithCheck) {
  std::ifstream result(std::string(TICK_BENCH_FIXTURES) + "/missed_two.json");
  const auto doc = nlohmann::json::parse(result);
  std::vector<CaseResult> cases;
  for (const auto& c : doc.at("cases")) cases.push_back(c.get<CaseResult>());
  const std::vector<Target> targets = judge(cases, RunInfo{});
  for (const bool check : {true, false}) {
    SCOPED_TRACE(check);
    std::FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(targets_status(err, targets, check), check ? 1 : 0);
    std::rewind(err);
    std::string named;
    for (int ch; (ch = std::fgetc(err)) != EOF;) named += static_cast<char>(ch);
    std::fclose(err);
    EXPECT_EQ(named,
              "tick_bench: target callback_p50_vs_floor missed: 1.2 ratio > "
              "1.1\n"
              "tick_bench: target event_p99_vs_floor missed: 1.5 ratio > "
              "1.3\n");
  }
}

TEST(LoadProfiles, ThreadsFollowTheCpusAllowed) {
  struct Row {
    unsigned cpus, half, full, over2x;
  };
  // Half rounds down but never below one thread: 7 CPUs give 3, and 1 CPU gives 1.
  for (const Row row :
       {Row{1, 1, 1, 2}, Row{2, 1, 2, 4}, Row{4, 2, 4, 8}, Row{7, 3, 7, 14}}) {
    std::map<std::string, unsigned> threads;
    // Keyed by name, so the order of the profiles does not matter; a missing one makes at() throw
    // and fails the test.
    for (const auto& p : load_profiles(row.cpus)) threads[p.name] = p.threads;
    SCOPED_TRACE(row.cpus);
    EXPECT_EQ(threads.at("idle"), 0U);
    EXPECT_EQ(threads.at("half"), row.half);
    EXPECT_EQ(threads.at("full"), row.full);
    EXPECT_EQ(threads.at("over2x"), row.over2x);
    EXPECT_EQ(threads.at("bursty"), row.full);
  }
}

TEST(ChildLines, CarryEveryFieldOfACase) {
  CaseResult c = case_with("event", {2, 4, 4, 15000});
  c.realtime = false;
  c.condition = "over2x";
  // One more than the four delivered, so mixing up the two fields on the way would show.
  c.due = 5;
  c.cpu_us_per_delivery = 1.25;
  c.drift = {0, -1, 2};
  c.worst_drift = 2;
  c.thread_sched = "SCHED_OTHER nice 0 slice 0.1ms";
  c.start_pinned = false;
  c.repeated_turns = 1;
  c.turn_p50_ratio = {1.0, 1.5};
  c.turn_p99_ratio = {0.5};
  c.turn_cpu_ratio = {2.0, 2.5, 3.0};
  // The stray tool output and the empty case object must be passed over without losing the valid
  // lines around them: one case and one load come back.
  const ChildReport back = read_child_lines(
      {case_line(c), "stress-ng: warn: a stray line", "{\"case\": {}}",
       load_line({"no-rt", "over2x", "stress-ng --cpu 4"})});
  ASSERT_EQ(back.cases.size(), 1U);
  ASSERT_EQ(back.loads.size(), 1U);
  EXPECT_EQ(back.loads[0].command, "stress-ng --cpu 4");
  EXPECT_EQ(nlohmann::json(back.cases[0]), nlohmann::json(c));
  // Compared directly as well, so this check does not depend on what the JSON form includes.
  EXPECT_EQ(back.cases[0].bins, c.bins);
}

TEST(RatioSummary, NamesAnIntervalFromFewTurnsMinMax) {
  EXPECT_STREQ(interval_kind(summarize({1.0, 1.2, 0.9})), "min-max");
  // A hundred evenly spaced ratios from 1.000 to 1.099. The 95% interval has to lie strictly
  // inside these extremes, which tells it apart from a plain min-max.
  std::vector<double> many;
  many.reserve(100);
  for (int i = 0; i < 100; ++i) many.push_back(1.0 + i / 1000.0);
  const RatioSummary s = summarize(many);
  EXPECT_STREQ(interval_kind(s), "95%");
  EXPECT_GT(s.low, many.front());
  EXPECT_LT(s.high, many.back());
}

// The smoke run's own files (tick_bench.smoke writes them first): each
// column's histogram holds each delivery that answered an expiry once, and
// no column has more deliveries than expiries due.
TEST(SmokeRun, HistogramTotalsAreTheDeliveries) {
  const char* dir = std::getenv("TICK_BENCH_SMOKE_DIR");
  ASSERT_NE(dir, nullptr) << "run through ctest, after tick_bench.smoke";
  std::ifstream result(std::string(dir) + "/result.json");
  const auto doc = nlohmann::json::parse(result);
  const CyclictestFile f = read_cyclictest(std::string(dir) + "/histogram.txt");
  const auto& cases = doc.at("cases");
  ASSERT_FALSE(cases.empty());
  EXPECT_TRUE(f.bad_rows.empty()) << f.bad_rows.front();
  // The loop reads both summary lists by case index, so their sizes must match before it starts.
  ASSERT_EQ(f.summary.at("Total").size(), cases.size());
  ASSERT_EQ(f.summary.at("Histogram Overflows").size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const CaseResult c = cases[i].get<CaseResult>();
    SCOPED_TRACE(column_name(c));
    EXPECT_LE(c.delivered, c.due) << "more deliveries than expiries";
    // An early delivery is binned at 0 us, and counted apart besides.
    const auto binned =
        f.summary.at("Total")[i] + f.summary.at("Histogram Overflows")[i];
    // The file's bins stop at 10 ms; the histogram's own range goes further.
    EXPECT_GE(f.summary.at("Histogram Overflows")[i], c.overflows);
    // An event wake that found no new expiry due answers none.
    if (c.route == "event") {
      EXPECT_LE(binned, c.delivered);
    } else {
      EXPECT_EQ(binned, c.delivered);
    }
  }
}

}  // namespace
