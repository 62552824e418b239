/*
 * Keeps cores loaded with threads that increment a counter, without pause or in bursts, until the
 * destructor sets a shared stop flag and joins them.
 */
#include "busy_threads.h"

#include <algorithm>
#include <chrono>

namespace {

constexpr std::chrono::milliseconds kBurst{2};

}  // namespace

unsigned core_count() {
  return std::max(1u, std::thread::hardware_concurrency());
}

BusyThreads::BusyThreads(unsigned count, bool bursty) {
  for (unsigned i = 0; i < count; ++i)
    threads_.emplace_back([this, bursty] { run(bursty); });
}

BusyThreads::~BusyThreads() {
  stop_ = true;
  for (auto& t : threads_) t.join();
}

void BusyThreads::run(bool bursty) {
  volatile unsigned long spin = 0;
  while (!stop_.load(std::memory_order_relaxed)) {
    const auto until = std::chrono::steady_clock::now() + kBurst;
    // Steady load stays in this loop until stop; bursts leave it after 2 ms to sleep.
    while ((!bursty || std::chrono::steady_clock::now() < until) &&
           !stop_.load(std::memory_order_relaxed)) {
      spin = spin + 1;
    }
    if (bursty) std::this_thread::sleep_for(kBurst);
  }
}
