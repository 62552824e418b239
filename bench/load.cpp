/*
 * Builds the table of load profiles, sized to the CPUs this process may use, and holds the body of
 * the load that spins without stress-ng.
 */
#include "load.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "bench_platform.h"
#include "busy_threads.h"

std::vector<LoadProfile> load_profiles() {
  return load_profiles(static_cast<unsigned>(allowed_cpus().size()));
}

std::vector<LoadProfile> load_profiles(unsigned cpus) {
  // At least 1, here and for "half": on one CPU n / 2 is 0, which start_load takes as no load.
  const unsigned n = std::max(1u, cpus);
  // name, description, busy threads, stress-ng's extra arguments, bursty,
  // merged share bounds with real-time rights and without.
  return {
      {"idle", "no load", 0, {}, false, 0.001, 0.005},
      {"half",
       "half the cores busy",
       std::max(1u, n / 2),
       {},
       false,
       0.001,
       0.005},
      {"full", "every core busy", n, {}, false, 0.001, -1},
      {"over2x",
       "twice as many busy threads as cores",
       2 * n,
       {},
       false,
       0.01,
       0.01},
      {"bursty",
       "every core busy and idle in turns of 2 ms, as a build is",
       n,
       {"--cpu-load", "50", "--cpu-load-slice", "2"},
       true,
       0.001,
       -1},
  };
}

void spin(unsigned threads, bool bursty, int max_seconds) {
  {
    // The block ends this object's life before std::exit, which does not destroy locals.
    const BusyThreads load(threads, bursty);
    std::this_thread::sleep_for(std::chrono::seconds(max_seconds));
  }
  std::exit(0);
}
