// Threads that keep the machine's cores busy until destroyed: the load of
// the load tests and of the benchmark's spinning fallback.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

// The number of cores, at least 1. Does not block.
unsigned core_count();

class BusyThreads {
 public:
  // Starts count threads at normal priority, each busy all the time, or in
  // bursts (2 ms busy, 2 ms idle: the shape of a build's compiles).
  BusyThreads(unsigned count, bool bursty);
  // Stops and joins them. Blocks for at most a burst.
  ~BusyThreads();
  BusyThreads(const BusyThreads&) = delete;
  BusyThreads& operator=(const BusyThreads&) = delete;

 private:
  void run(bool bursty);

  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};
