// Linked into tick_bench_spin, a test build of the benchmark that is never
// installed: each callback of the callback route first spins for
// TICK_BENCH_SPIN_NS nanoseconds (default 20000), a fault of our own code
// that --explain must name as ours.
#include <chrono>
#include <cstdlib>

#include "cases.h"

namespace {

std::chrono::nanoseconds spin_length{20000};

void spin() {
  const auto end = std::chrono::steady_clock::now() + spin_length;
  while (std::chrono::steady_clock::now() < end) {
  }
}

[[maybe_unused]] const bool installed = [] {
  if (const char* ns = std::getenv("TICK_BENCH_SPIN_NS"))
    spin_length = std::chrono::nanoseconds(std::strtoll(ns, nullptr, 10));
  callback_test_hook = spin;
  return true;
}();

}  // namespace
