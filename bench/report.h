// The benchmark's findings: the targets, a table for people, JSON for
// machines and histograms in cyclictest's format.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "case_result.h"

// The run as a whole, and where it came from.
struct RunInfo {
  int seconds = 0;
  bool realtime_allowed = false;
  std::vector<std::string> load_tools;  // "profile: what made the load"
  long baseline_kib = 0;
  long peak_kib = 0;
  std::string tool_version, commit, host, kernel, cpu_model, start_time;
  unsigned cpu_count = 0;
  std::vector<std::string> command_line, profiles, routes;
  bool runs_realtime = true, runs_no_rt = true, check = false;
  std::string histogram;
};

struct Target {
  std::string name;
  std::string measured_as;  // the unit of the figure: "ratio", "count", "KiB"
  double measured = 0;
  double bound = 0;
  bool met = false;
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

// Each writes everything or returns false (the stream's error is kept).
bool print_table(std::FILE* out, const std::vector<CaseResult>& cases,
                 const std::vector<Target>& targets, const RunInfo& info);
bool print_json(std::FILE* out, const std::vector<CaseResult>& cases,
                const std::vector<Target>& targets, const RunInfo& info);
// One column per case, one line per 1 us bin, as cyclictest -h writes
// them, to an open file that it closes: false when a write or the close
// failed.
bool write_histogram(std::FILE* out, const std::vector<CaseResult>& cases);
