// Where a benchmark run is, on stderr: one status line, rewritten in place
// on a terminal, with the cases done and left and the time left. Nothing
// with --quiet, nor off a terminal unless --progress asks for it (then a
// line a case).
#pragma once

#include <chrono>
#include <string>

#include "cases.h"
#include "options.h"

// Whether standard error is a terminal. Does not block.
bool stderr_is_terminal();

class Progress {
 public:
  // For runs runs of the options' cases; prefix goes before each status
  // and, where given, names the run, so a case is named by its profile.
  // cyclictest: whether each case ends with a cyclictest pass.
  Progress(const Options& options, int runs, std::string prefix,
           bool cyclictest);

  // A case begins.
  void start_case(const CaseOptions& c);
  // Turn s of the current case begins.
  void turn(long s);
  // The current case's cyclictest pass begins.
  void cyclictest_pass();
  // Something worth a line of its own.
  void note(const char* what);
  // The child run reports its own cases from here on.
  void hand_to_child();
  // Clears the status line, so what follows starts on a line of its own.
  void finish();

 private:
  void show(const std::string& doing);
  double seconds_left() const;

  const int cases_per_run_;
  const int total_;
  const long seconds_;
  const double case_estimate_;
  const std::string prefix_;
  const bool terminal_;
  const bool shown_;
  int started_ = 0;
  std::size_t status_width_ = 0;
  std::chrono::steady_clock::time_point began_, case_began_;
  std::string case_name_;
};
