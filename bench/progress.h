// Where a benchmark run is, on stderr: the case out of all and the time
// left at each case, and on a terminal each second too.
#pragma once

#include <chrono>
#include <string>

#include "cases.h"
#include "options.h"

class Progress {
 public:
  // For runs runs of the options' cases; prefix goes before each line.
  Progress(const Options& options, int runs, std::string prefix);

  // A case begins: "case 7 of 30, about 4 min left".
  void start_case(const CaseOptions& c);
  // Second s of the current case; shown only on a terminal.
  void second(long s);
  // Anything else worth a line, on a terminal only.
  void note(const char* what);
  // The child run reports its own cases from here on.
  void hand_to_child();

 private:
  std::string where() const;

  const int cases_per_run_;
  const int total_;
  const long seconds_;
  const int routes_;
  const std::string prefix_;
  const bool terminal_;
  int done_ = 0;
  std::chrono::steady_clock::time_point began_;
  std::string case_name_;
};
