// A culprit for tick_bench --explain's test: spins for 3 ms every 100 ms
// on whatever CPU and class it was started with (the test starts it as
// SCHED_FIFO above the timer service, pinned to the waiter's CPU), and
// ends after the seconds given.
#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  for (auto next = Clock::now(); next < end;
       next += std::chrono::milliseconds(100)) {
    const auto spin_end = next + std::chrono::milliseconds(3);
    while (Clock::now() < spin_end) {
    }
    std::this_thread::sleep_until(next + std::chrono::milliseconds(100));
  }
  return 0;
}
