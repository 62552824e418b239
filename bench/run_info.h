// The run as a whole, and where it came from: what a reader needs to trust
// a result.
#pragma once

#include <string>
#include <vector>

#include "explain.h"
#include "options.h"

// A program the benchmark ran beside its cases: a load or cyclictest.
struct ToolRun {
  std::string run;      // realtime or no-rt
  std::string profile;  // the load profile it ran under
  std::string command;  // its command line
  bool ran = true;      // false: it failed, and gave no figures
};

struct RunInfo {
  int seconds = 0;
  bool realtime_allowed = false;
  std::vector<ToolRun> loads, cyclictest;
  long baseline_kib = 0;
  long peak_kib = 0;
  std::string tool_version, commit, compiler, build_type;
  std::string host, kernel, kernel_version, preemption, cpu_model;
  unsigned cpu_count = 0;  // CPUs of the machine
  std::vector<int> cpus;   // the CPUs this process may use
  std::string start_time, end_time;
  double duration_s = 0;
  std::vector<std::string> command_line, profiles, routes;
  bool runs_realtime = true, runs_no_rt = true, check = false;
  bool interrupted = false;  // ended by Ctrl-C: the cases already run
  std::string histogram;
  ExplainRun explain;  // --explain's findings; ran is false without it
};

// The tool's and the host's facts, and the start time: what every result
// carries. Does not block.
RunInfo describe_tool_and_host();

// The run's facts known before its first case. Does not block.
RunInfo describe_run(const Options& options, bool realtime);

// The time now in UTC, as 2026-12-24T01:50:15Z.
std::string utc_now();

// The CPUs as a list in taskset's form: "0-3,8".
std::string cpu_list(const std::vector<int>& cpus);

// "realtime" or "no-rt": the run a case belongs to.
std::string run_label(bool realtime);
