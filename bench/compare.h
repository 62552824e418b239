// tick_bench compare: two results side by side, one row per figure of each
// case found in both, and whether it moved beyond the two runs' own
// intervals.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "case_result.h"
#include "options.h"
#include "scale_report.h"

// A result file as compare needs it: a run's cases, or a scale run's rows.
struct ResultFile {
  std::string path, commit, start_time;
  bool scale = false;
  std::vector<CaseResult> cases;
  std::vector<ScaleFigures> scale_rows;
};

// Reads a tick_bench JSON result. Nothing, and a message naming the file
// and what is wrong, when it cannot be read, is not JSON, or is not a
// result of this schema.
std::optional<ResultFile> read_result(const std::string& path,
                                      std::string& error);

// One figure of one case in both runs.
struct FigureChange {
  std::string case_name;  // run/profile/route; scale: case/route/N
  std::string figure;     // "p50 vs floor", "p99 us", ...
  double before = 0, after = 0;
  // The figure's interval in each run, where it has one.
  bool has_interval = false;
  RatioSummary before_interval, after_interval;
  double ratio = 0;         // after / before; 0 when before is 0
  std::string change;       // faster, slower, cheaper, costlier, unchanged,
                            // or "no interval"
  bool regression = false;  // worse beyond both intervals
};

struct Comparison {
  std::vector<FigureChange> rows;
  std::vector<std::string> only_before, only_after;  // case names
};

// Every figure of every case present in both, of two results of one kind.
// Does not block.
Comparison compare_results(const ResultFile& before, const ResultFile& after);

// Reads both files, prints the comparison (table or JSON) on stdout and
// returns the exit status: 0; 1 a regression with --fail-on-regression;
// 2 a file compare cannot read; 3 the output could not be written.
int run_compare(const CompareOptions& options);
