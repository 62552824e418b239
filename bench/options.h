// tick_bench's command line: what runs, for how long, and where the
// findings go. Parsed strictly: a bad argument is a usage error (exit 2).
#pragma once

#include <string>
#include <vector>

#include "scale.h"

enum class Command { run, compare, scale };

// tick_bench compare BEFORE AFTER: two results side by side.
struct CompareOptions {
  std::string before, after;        // the two JSON results
  bool json = false;                // JSON on stdout instead of the table
  bool fail_on_regression = false;  // exit 1 when a figure got worse
  std::string export_markdown;      // the rows as a Markdown table, or ""
};

struct Options {
  Command command = Command::run;
  int seconds = 10;                    // length of each case
  bool json = false;                   // JSON on stdout instead of the table
  std::string histogram;               // lateness histograms to this file
  std::size_t histogram_bins = 10000;  // its 1 us bins; later: overflows
  std::vector<std::string> profiles;   // load profiles to run, in order
  bool callback = true, event = true;  // routes to run (the floor always)
  bool realtime_run = true;            // the run with this process's rights
  bool no_rt_run = true;               // the run that gave real-time rights up
  bool rt_only = false;                // --rt-only: that run is required
  bool check = false;                  // exit 1 when a target is missed
  bool explain = false;                // --explain: trace and split each tick
  double explain_above_us = -1;        // late ticks beyond it; -1 p99.9
  std::string explain_record;          // a traced slice as a fixture (tests)
  bool quiet = false;                  // no progress at all
  bool progress = false;               // progress even off a terminal
  std::string export_json, export_csv, export_markdown;  // files, or ""
  bool child = false;  // the no-rt run, for the parent (internal)
  long parent = 0;     // with child: the parent's pid
  std::vector<std::string> command_line;
  CompareOptions compare;
  ScaleOptions scale;
};

// The exit statuses, as the help text tells them.
inline constexpr int kExitRan = 0;
inline constexpr int kExitTargetMissed = 1;  // with --check only
inline constexpr int kExitRegression = 1;    // compare --fail-on-regression
inline constexpr int kExitUsage = 2;
inline constexpr int kExitOutputFailed = 3;
inline constexpr int kExitInterrupted = 130;  // Ctrl-C, as a shell reports

// Parses the command line against the profiles there are. --help and
// --version print on stdout and exit 0; a usage error prints on stderr and
// exits 2. The internal modes (--spin-load, --guarded-load) never return.
Options parse_options(int argc, char** argv,
                      const std::vector<std::string>& profile_names);

// The routes chosen beside the floor, by name: callback, event.
std::vector<std::string> chosen_routes(const Options& options);

// The arguments that make a child run the same cases without real-time.
std::vector<std::string> child_arguments(const Options& options);

// The items joined with commas.
std::string joined(const std::vector<std::string>& items);
