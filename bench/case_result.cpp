/*
 * Reduces per-turn figures to a median with a rank-based interval, and merges later slices of a
 * case into one result. add_slice works through the other two methods: add_drift replays the
 * slice's drift samples, and take refills the percentiles from a histogram rebuilt out of both
 * sets of bins. Since take overwrites what it fills, anything still needed from the old values is
 * read first.
 */
#include "case_result.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

RatioSummary summarize(std::vector<double> ratios) {
  RatioSummary s;
  s.turns = ratios.size();
  if (ratios.empty()) return s;
  std::sort(ratios.begin(), ratios.end());
  const std::size_t n = ratios.size();
  s.median = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
  // Ranks j and k (from 1) with P(x(j) <= median <= x(k)) ~ 95%, by the
  // normal approximation to the binomial.
  const double half_width = 1.96 * std::sqrt(static_cast<double>(n)) / 2;
  // With 20 turns half_width is 4.38, so j = floor(5.62) = 5 and k = ceil(15.38) = 16: the 5th and
  // 16th smallest. With 7 turns j = 0 and k = 8, both outside the data, so whole_range is set;
  // from 8 turns on the ranks fit.
  const double j = std::floor(static_cast<double>(n) / 2 - half_width);
  const double k = std::ceil(1 + static_cast<double>(n) / 2 + half_width);
  s.whole_range = j < 1 && k > static_cast<double>(n);
  // Clamped before the cast, as j can be negative (3 turns give -1); the final -1 turns a rank
  // into an index.
  s.low = ratios[static_cast<std::size_t>(
                     std::clamp(j, 1.0, static_cast<double>(n))) -
                 1];
  s.high = ratios[static_cast<std::size_t>(
                      std::clamp(k, 1.0, static_cast<double>(n))) -
                  1];
  return s;
}

const char* interval_kind(const RatioSummary& s) {
  return s.whole_range ? "min-max" : "95%";
}

std::vector<double> paired_ratios(const std::vector<double>& figures,
                                  const std::vector<double>& divisors) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < figures.size() && i < divisors.size(); ++i) {
    // Skipping shortens the result, so an index in it is not a turn number: {6, 8, 9} over {3, 0,
    // 4.5} gives {2, 2}.
    if (divisors[i] > 0) ratios.push_back(figures[i] / divisors[i]);
  }
  return ratios;
}

void CaseResult::add_drift(long drift_now) {
  // Updated before the cap is tested, so the worst drift also covers samples that are not kept.
  worst_drift = std::max(worst_drift, std::labs(drift_now));
  if (drift.size() < kDriftKept) drift.push_back(drift_now);
}

void CaseResult::take(const LatencyHistogram& h) {
  p50_us = h.percentile_us(0.50);
  p90_us = h.percentile_us(0.90);
  p99_us = h.percentile_us(0.99);
  p999_us = h.percentile_us(0.999);
  max_us = static_cast<double>(h.max().count()) / 1000.0;
  early = h.early();
  overflows = h.overflows();
  bins = h.used_bins();
}

void CaseResult::add_slice(const CaseResult& slice) {
  const auto cpu_total = [](const CaseResult& r) {
    return r.cpu_us_per_delivery < 0
               ? 0.0
               : r.cpu_us_per_delivery * static_cast<double>(r.delivered);
  };
  // Totals are taken before delivered changes: 100 deliveries at 2 us and 300 at 4 us make 1400 us
  // over 400, or 3.5 us each.
  const double cpu = cpu_total(*this) + cpu_total(slice);
  due += slice.due;
  delivered += slice.delivered;
  repeated_turns += slice.repeated_turns;
  const bool measured =
      cpu_us_per_delivery >= 0 || slice.cpu_us_per_delivery >= 0;
  cpu_us_per_delivery =
      measured && delivered > 0 ? cpu / static_cast<double>(delivered) : -1;
  for (long d : slice.drift) add_drift(d);
  for (auto [mine, theirs] : {std::pair{&turn_p50_ratio, &slice.turn_p50_ratio},
                              std::pair{&turn_p99_ratio, &slice.turn_p99_ratio},
                              std::pair{&turn_cpu_ratio, &slice.turn_cpu_ratio},
                              std::pair{&turn_p50_us, &slice.turn_p50_us},
                              std::pair{&turn_p99_us, &slice.turn_p99_us}}) {
    mine->insert(mine->end(), theirs->begin(), theirs->end());
  }
  // The slice's worst may lie among samples it did not keep, so replaying its drift is not enough.
  worst_drift = std::max(worst_drift, slice.worst_drift);
  if (thread_sched.empty()) thread_sched = slice.thread_sched;
  latency_request = latency_request || slice.latency_request;

  LatencyHistogram merged;
  const auto add = [&](const CaseResult& r) {
    for (std::size_t b = 0; b < r.bins.size(); ++b)
      merged.add_bin(b, r.bins[b]);
    merged.add_bin(LatencyHistogram::kBins, r.overflows);
  };
  add(*this);
  add(slice);
  // The bins do not carry the exact maximum, so it is handed over separately, turned back from us
  // to whole ns.
  merged.set_max(std::chrono::nanoseconds(
      std::llround(std::max(max_us, slice.max_us) * 1000.0)));
  // take replaces early with the merged histogram's own count, so the sum is saved here and
  // restored after it.
  const std::uint64_t early_total = early + slice.early;
  take(merged);
  early = early_total;
}
