// The scale run: how the timer service holds up as the work grows. At each
// count N: N callback timers against one floor thread sleeping to the same N
// schedules; N events, each with its own timer and a raised waiter, against
// N floor threads; and a storm of timer starts and stops beside N running
// callback timers, their lateness before the storm and during it. Then a
// crowd of 300 threads waiting on one event that a timer and a thread's
// SetEvent every millisecond both set, beside the same without the timer
// and without the sets.
#pragma once

#include <string>
#include <vector>

struct ScaleOptions {
  std::vector<int> counts{1, 10, 100, 1000};
  int seconds = 5;  // length of each measured window
  bool json = false;
  bool check = false;
  bool quiet = false;     // no progress at all
  bool progress = false;  // progress even off a terminal
  std::vector<std::string> command_line;
};

// Runs every scale case, prints the table (or JSON) on stdout; returns the
// exit status (0 ran, 1 a target missed with check, 3 output failed).
// Blocks for about five windows a count, and three more for the crowd.
int run_scale(const ScaleOptions& options);
