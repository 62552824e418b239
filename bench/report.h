// The benchmark's findings: the targets, a table for people, JSON for
// machines and histograms in cyclictest's format.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "case_result.h"

struct RunInfo {
  int seconds = 0;
  bool realtime_allowed = false;
  std::vector<std::string> load_tools;  // "profile: what made the load"
  long baseline_kib = 0;
  long peak_kib = 0;
};

struct Target {
  std::string name;
  std::string measured_as;  // what the figure is: "ratio", "count", "KiB"
  double measured = 0;
  double bound = 0;
  bool met = false;
};

// The targets: lateness and CPU on the idle profile of the run with the
// most rights this process has, judged on medians of per-turn ratios;
// merges and drift on every profile they bound, in each run.
std::vector<Target> judge(const std::vector<CaseResult>& cases,
                          const RunInfo& info);

void print_table(std::FILE* out, const std::vector<CaseResult>& cases,
                 const std::vector<Target>& targets, const RunInfo& info);
void print_json(std::FILE* out, const std::vector<CaseResult>& cases,
                const std::vector<Target>& targets, const RunInfo& info);
// One column per case, one line per 1 us bin, as cyclictest -h writes them.
bool write_histogram(const std::string& path,
                     const std::vector<CaseResult>& cases);
