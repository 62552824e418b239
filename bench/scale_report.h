// The scale run's findings: one row per case, count and route, the targets
// judged on them, a table for people and JSON for machines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "run_info.h"

// What one route of one scale case measured at one count.
struct ScaleFigures {
  // Crowd: routes timer+sets, sets and timer; count is its waiters, due
  // the expiries and sets, delivered the releases.
  std::string scale_case;       // callbacks, events, storm, crowd
  std::string route;            // floor, callback, event; storm: during
  int count = 0;                // timers (or events) running
  int period_ms = 0;            // each one's period
  std::uint64_t due = 0;        // expiries due in the measured window
  std::uint64_t delivered = 0;  // of those, delivered (callbacks, wakes)
  double p50_us = 0, p99_us = 0, max_us = 0;  // negative: none (crowd)
  std::uint64_t early = 0;        // deliveries before their due time
  double cpu_us = -1;             // process CPU per delivery; negative: none
  double setup_ms = -1;           // making them all; negative: not a setup
  std::uint64_t storm_calls = 0;  // storm: timeSetEvent and timeKillEvent
  double storm_call_us = 0;       // storm: mean time of one such call
  double sets_per_s = -1;         // crowd: SetEvent calls a second
  double set_p99_us = -1;         // crowd: the time one SetEvent took, p99
  double switches = -1;           // crowd: context switches per release
  std::uint64_t lost() const { return due > delivered ? due - delivered : 0; }
};

struct ScaleTarget {
  std::string name;
  std::string unit;  // "ratio", "ms", "us", "count"
  double measured = 0;
  double bound = 0;
  bool met = false;
};

// Walks the target table over the rows there are: a target whose rows were
// not run is left out.
std::vector<ScaleTarget> judge_scale(const std::vector<ScaleFigures>& rows);

// Each writes everything or returns false (the stream's error is kept).
// The JSON carries the run's provenance (info) as a run's result does,
// and leaves out a field that does not apply to its row.
bool print_scale_table(std::FILE* out, const std::vector<ScaleFigures>& rows,
                       const std::vector<ScaleTarget>& targets, int seconds);
bool print_scale_json(std::FILE* out, const std::vector<ScaleFigures>& rows,
                      const std::vector<ScaleTarget>& targets, int seconds,
                      const std::vector<int>& counts, const RunInfo& info);

// A row from the JSON, and back; from_json throws nlohmann::json::exception
// on a missing field or a wrong type.
void to_json(nlohmann::json& j, const ScaleFigures& row);
void from_json(const nlohmann::json& j, ScaleFigures& row);
