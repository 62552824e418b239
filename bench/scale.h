// How the timer service scales with the number of timers it runs at once.
#pragma once

#include <vector>

struct ScaleOptions {
  std::vector<int> counts{1, 10, 100, 1000};
  int seconds = 5;
  bool json = false;
  bool check = false;
};

// Runs one case per count for options.seconds each and prints what it
// found. Blocks for the run; returns the exit status.
int run_scale(const ScaleOptions&);
