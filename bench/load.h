// The loads every case meets, each from a process of its own so the
// benchmark's CPU figures stay its own: stress-ng where installed, else this
// program spinning. The profiles are one table: adding one is one row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// How busy the machine is made, and how many merges the event route may
// show under it.
struct LoadProfile {
  std::string name;
  std::string description;
  unsigned threads = 0;  // busy threads for the CPUs allowed; 0 for none
  // stress-ng's arguments besides --cpu THREADS (the fallback spins in
  // 2 ms bursts where bursty).
  std::vector<std::string> stress_ng_extra;
  bool bursty = false;
  // Bounds on the event route's merged share of expiries due, in the run
  // with real-time rights and in the one without; negative: no bound.
  double merged_realtime = -1;
  double merged_no_rt = -1;
};

// The profiles for cpus CPUs, lightest first.
std::vector<LoadProfile> load_profiles(unsigned cpus);

// The profiles for the CPUs this process may use (allowed_cpus()).
std::vector<LoadProfile> load_profiles();

struct Load {
  std::intptr_t process = -1;  // the load's process, -1 for none
  std::string command;         // its command line; "" for none
};

// Starts the profile's load for at most max_seconds, to end with this
// process however it ends; idle starts nothing. The load inherits this
// process's CPU affinity, so it runs on the same CPUs. Its own output is
// thrown away. Does not block.
Load start_load(const LoadProfile& profile, int max_seconds);

// Stops the load and reaps its process. Blocks until it has ended.
void stop_load(Load& load);

// The body of the spinning load: threads busy threads, in bursts when
// asked, for max_seconds at most.
[[noreturn]] void spin(unsigned threads, bool bursty, int max_seconds);
