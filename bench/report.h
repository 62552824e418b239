// The benchmark's findings: the targets, a table for people and histograms
// in cyclictest's format.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "case_result.h"
#include "run_info.h"

struct Target {
  std::string name;
  std::string measured_as;  // the unit of the figure: "ratio", "count", "KiB"
  double measured = 0;
  double bound = 0;
  bool bounded = true;  // false: no target, only the figure
  bool met = false;     // within the bound, or no target
  // A median of per-turn ratios: its 95% interval, else low = high = 0.
  double low95 = 0, high95 = 0;
};

// Walks the target table: ratios to the floor on the run with the most
// rights present, merges and drift on every case they bound, memory once.
std::vector<Target> judge(const std::vector<CaseResult>& cases,
                          const RunInfo& info);

// Names each missed target on out, one line each. Returns how many.
std::size_t name_missed_targets(std::FILE* out,
                                const std::vector<Target>& targets);
// Names each missed target on err, whatever the output mode; returns the
// exit status they give: 1 with check when one was missed, else 0.
int targets_status(std::FILE* err, const std::vector<Target>& targets,
                   bool check);

// Each writes everything or returns false (the stream's error is kept).
bool print_table(std::FILE* out, const std::vector<CaseResult>& cases,
                 const std::vector<Target>& targets, const RunInfo& info);
// The histograms as cyclictest -h writes them: a comment line naming the
// run, one naming the columns (run/profile/route), `bins` lines of 1 us bins
// (1 to LatencyHistogram::kMicrosecondRange) with a column per case, then
// the totals, least, mean and most lateness and the overflows (bins us or
// later) of each. False when a write failed; the file stays open.
bool write_histogram(std::FILE* out, const std::vector<CaseResult>& cases,
                     const RunInfo& info, std::size_t bins);

// A case's column name in the histogram file: run/profile/route.
std::string column_name(const CaseResult& c);
