#include "cyclictest.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

bool cyclictest_available() { return access("/usr/bin/cyclictest", X_OK) == 0; }

std::optional<CaseResult> run_cyclictest(const CaseOptions& options,
                                         const SchedInfo& service,
                                         std::string& command) {
  command.clear();
  if (!cyclictest_available()) return std::nullopt;
  // Every argument is a number of ours: nothing from outside reaches the
  // shell that popen starts.
  command = "/usr/bin/cyclictest -m -q -t 1 -i 1000 -h " +
            std::to_string(LatencyHistogram::kBins - 1) + " -D " +
            std::to_string(options.length.count());
  if (service.policy == SCHED_FIFO)
    command += " -p " + std::to_string(service.priority);
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;

  LatencyHistogram histogram;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    std::istringstream line(buffer);
    if (buffer[0] == '#') {
      std::string hash, label1, label2;
      long value = 0;
      line >> hash >> label1 >> label2;
      if (label1 == "Max" && (line >> value))
        histogram.set_max(std::chrono::microseconds(value));
      if (label1 == "Histogram" && label2 == "Overflows:" && (line >> value) &&
          value > 0) {
        histogram.add_bin(LatencyHistogram::kBins,
                          static_cast<std::uint64_t>(value));
      }
      continue;
    }
    std::size_t us = 0;
    std::uint64_t count = 0;
    if (line >> us >> count) histogram.add_bin(us, count);
  }
  if (pclose(pipe) != 0 || histogram.count() == 0) return std::nullopt;

  CaseResult result;
  result.route = "cyclictest";
  result.condition = options.condition;
  result.realtime = options.realtime;
  result.due =
      static_cast<std::uint64_t>(options.length / std::chrono::milliseconds(1));
  result.delivered = histogram.count();
  result.thread_sched = service.policy == SCHED_FIFO
                            ? "SCHED_FIFO " + std::to_string(service.priority)
                            : "SCHED_OTHER";
  result.take(histogram);
  return result;
}
