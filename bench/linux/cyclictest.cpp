#include "cyclictest.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <string>

bool cyclictest_available() { return access("/usr/bin/cyclictest", X_OK) == 0; }

std::optional<CaseResult> run_cyclictest(const CaseOptions& options,
                                         const SchedInfo& service,
                                         std::string& command) {
  command.clear();
  if (!cyclictest_available()) return std::nullopt;
  // One wake a loop, each printed in nanoseconds (-v -N): the same
  // resolution as our own figures. Every argument is a number of ours:
  // nothing from outside reaches the shell that popen starts.
  const auto loops = options.length / std::chrono::milliseconds(1);
  command = "/usr/bin/cyclictest -m -q -t 1 -i 1000 -N -v -l " +
            std::to_string(loops);
  if (service.policy == SCHED_FIFO)
    command += " -p " + std::to_string(service.priority);
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;

  LatencyHistogram histogram;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    int thread = 0;
    unsigned long cycle = 0;
    long long ns = 0;
    // "thread: cycle: latency" a wake; the header and summary lines differ.
    if (std::sscanf(buffer, " %d: %lu: %lld", &thread, &cycle, &ns) == 3)
      histogram.add(std::chrono::nanoseconds(ns));
  }
  if (pclose(pipe) != 0 || histogram.count() == 0) return std::nullopt;

  CaseResult result;
  result.route = "cyclictest";
  result.condition = options.condition;
  result.realtime = options.realtime;
  result.due = static_cast<std::uint64_t>(loops);
  result.delivered = histogram.count();
  result.thread_sched = service.policy == SCHED_FIFO
                            ? "SCHED_FIFO " + std::to_string(service.priority)
                            : "SCHED_OTHER";
  result.take(histogram);
  return result;
}
