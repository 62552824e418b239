// The loads every case meets, each from a process of its own so the
// benchmark's CPU figures stay its own: stress-ng where installed, else this
// program spinning.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// How busy the machine is made.
struct LoadProfile {
  std::string name;      // idle, half, full, over2x, bursty
  unsigned threads = 0;  // busy threads; 0 for none
  bool bursty = false;   // busy and idle in turns of 2 ms, as a build is
};

// The profiles for this machine, lightest first: idle, half the cores,
// every core, twice as many threads as cores, every core in bursts.
std::vector<LoadProfile> load_profiles();

struct Load {
  std::intptr_t process = -1;  // the load's process, -1 for none
  std::string tool;            // what makes the load
};

// Starts the profile's load for at most max_seconds; idle starts nothing.
// Does not block.
Load start_load(const LoadProfile& profile, int max_seconds);

// Stops the load and reaps its process. Blocks until it has ended.
void stop_load(Load& load);

// The body of the spinning load: threads busy threads, in bursts when
// asked, until killed.
[[noreturn]] void spin(unsigned threads, bool bursty);
