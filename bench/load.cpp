#include "load.h"

#include <thread>
#include <vector>

void spin_every_core() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < cores; ++i) {
    threads.emplace_back([] {
      volatile unsigned long spin = 0;
      for (;;) spin = spin + 1;
    });
  }
  volatile unsigned long spin = 0;
  for (;;) spin = spin + 1;
}
