// What one benchmark case measured.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "latency_histogram.h"

// A route's ratio to the floor over the turns of a case: the median of the
// per-turn ratios, and a 95% interval for it from the order statistics
// (distribution-free, so a stall in one turn moves neither much).
struct RatioSummary {
  double median = 0;
  double low = 0;
  double high = 0;
  std::size_t turns = 0;
  bool whole_range = false;  // too few turns: low and high are min and max
};
RatioSummary summarize(std::vector<double> ratios);

// What the interval is: "95%", or "min-max" when the turns were too few
// for one.
const char* interval_kind(const RatioSummary& summary);
// Each turn's figure over the other case's in the same turn, for the turns
// both ran; a turn whose divisor is not positive is left out.
std::vector<double> paired_ratios(const std::vector<double>& figures,
                                  const std::vector<double>& divisors);

struct CaseResult {
  // Drift samples kept for the report: a quarter of an hour's at four
  // turns a second, so memory stays bounded however long the benchmark runs.
  static constexpr std::size_t kDriftKept = 3600;

  std::string route;            // floor, callback, event, cyclictest
  std::string condition;        // the load profile: idle, half, ...
  bool realtime = false;        // run with the right to real-time scheduling
  std::uint64_t due = 0;        // expiries (or deadlines) due in the run
  std::uint64_t delivered = 0;  // callback calls, event wakes, floor wakes
  double p50_us = 0, p90_us = 0, p99_us = 0, p999_us = 0, max_us = 0;
  std::uint64_t early = 0;           // deliveries before their due time
  std::uint64_t overflows = 0;       // lateness past the last bin
  double cpu_us_per_delivery = -1;   // negative: not measured
  std::vector<long> drift;           // delivered - due at each whole second
                                     // and turn's end, the first kDriftKept
  long worst_drift = 0;              // largest |drift| over the whole run
  std::string thread_sched;          // how the delivering thread ran
  std::vector<std::uint64_t> bins;   // LatencyHistogram's, to the last used
  bool start_pinned = true;          // a route's start known within 100 us
  std::uint64_t repeated_turns = 0;  // turns run again for an unpinned start
  // Per-turn ratios to the floor's figure in the same turn (routes only).
  std::vector<double> turn_p50_ratio, turn_p99_ratio, turn_cpu_ratio;
  // Each turn's own figures, in us, for ratios to a case run beside.
  std::vector<double> turn_p50_us, turn_p99_us;
  // The floor: whether it held the least wake-up latency request.
  bool latency_request = false;

  std::uint64_t merged() const { return due > delivered ? due - delivered : 0; }
  // Notes the drift read at a whole second or at a turn's end.
  void add_drift(long drift_now);
  // Fills the percentiles and bins from a histogram.
  void take(const LatencyHistogram& histogram);
  // Adds a slice of the same case run later: counts, drift, CPU, repeats and
  // histogram; the percentiles then cover every slice.
  void add_slice(const CaseResult& slice);
};
