#include "cyclictest.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>

std::optional<CaseResult> run_cyclictest(const CaseOptions& options,
                                         const SchedInfo& service) {
  if (access("/usr/bin/cyclictest", X_OK) != 0) return std::nullopt;
  // Every argument is a number of ours: nothing from outside reaches the
  // shell that popen starts.
  // Nanosecond bins (-N) to 1 ms: finer than the figures judged; what lies
  // beyond counts as overflow, at its maximum.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(options.length);
  std::string command =
      "/usr/bin/cyclictest -m -q -t 1 -i 1000 -N -h 1000000 -D " +
      std::to_string(std::max<long long>(1, seconds.count()));
  if (service.policy == SCHED_FIFO)
    command += " -p " + std::to_string(service.priority);
  command += " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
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
        histogram.set_max(std::chrono::nanoseconds(value));
      if (label1 == "Histogram" && label2 == "Overflows:" && (line >> value) &&
          value > 0) {
        histogram.add_bin(LatencyHistogram::kBins,
                          static_cast<std::uint64_t>(value));
      }
      continue;
    }
    long long ns = 0;
    std::uint64_t count = 0;
    if ((line >> ns >> count) && count > 0) {
      histogram.add_bin(LatencyHistogram::bin_of(std::chrono::nanoseconds(ns)),
                        count);
    }
  }
  if (pclose(pipe) != 0 || histogram.count() == 0) return std::nullopt;

  CaseResult result;
  result.route = "cyclictest";
  result.condition = options.condition;
  result.realtime = options.realtime;
  result.due =
      static_cast<std::uint64_t>(seconds / std::chrono::milliseconds(1));
  result.delivered = histogram.count();
  result.thread_sched = service.policy == SCHED_FIFO
                            ? "SCHED_FIFO " + std::to_string(service.priority)
                            : "SCHED_OTHER";
  result.take(histogram);
  return result;
}
