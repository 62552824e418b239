#include "load.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// A few milliseconds busy, as many idle: the shape of a build's compiles.
constexpr std::chrono::milliseconds kBurst{2};

void busy(bool bursty) {
  volatile unsigned long spin = 0;
  for (;;) {
    const auto until = std::chrono::steady_clock::now() + kBurst;
    while (!bursty || std::chrono::steady_clock::now() < until) spin = spin + 1;
    std::this_thread::sleep_for(kBurst);
  }
}

}  // namespace

std::vector<LoadProfile> load_profiles() {
  const unsigned n = cores();
  return {{"idle", 0, false},
          {"half", std::max(1u, n / 2), false},
          {"full", n, false},
          {"over2x", 2 * n, false},
          {"bursty", n, true}};
}

void spin(unsigned threads, bool bursty) {
  std::vector<std::thread> others;
  for (unsigned i = 1; i < threads; ++i) others.emplace_back(busy, bursty);
  busy(bursty);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
