#include "load.h"

#include <chrono>
#include <thread>

#include "busy_threads.h"

std::vector<LoadProfile> load_profiles() {
  const unsigned n = core_count();
  return {{"idle", 0, false},
          {"half", std::max(1u, n / 2), false},
          {"full", n, false},
          {"over2x", 2 * n, false},
          {"bursty", n, true}};
}

void spin(unsigned threads, bool bursty) {
  const BusyThreads load(threads, bursty);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
