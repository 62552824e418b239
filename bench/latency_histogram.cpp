/*
 * Counts latenesses in fine bins followed by coarse ones, and reads percentiles back by walking
 * the bins in order. Both ways in, add and add_bin, keep count_ equal to the binned samples plus
 * the overflows, which percentile_us relies on. Only add tracks the maximum, so whoever fills bins
 * directly has to call set_max as well.
 */
#include "latency_histogram.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr long long kFineNs = 100;
constexpr long long kCoarseNs = 100000;
constexpr long long kFineEndNs =
    kFineNs * static_cast<long long>(LatencyHistogram::kFineBins);

}  // namespace

std::size_t LatencyHistogram::bin_of(std::chrono::nanoseconds lateness) {
  const long long ns = std::max(0LL, static_cast<long long>(lateness.count()));
  // 250 ns falls in bin 2; 1,250,000 ns is 250,000 past the fine range, so coarse bin 2, index
  // 10002.
  if (ns < kFineEndNs) return static_cast<std::size_t>(ns / kFineNs);
  const auto coarse = static_cast<std::size_t>((ns - kFineEndNs) / kCoarseNs);
  return coarse < kCoarseBins ? kFineBins + coarse : kBins;
}

double LatencyHistogram::upper_edge_us(std::size_t bin) {
  const auto b = static_cast<long long>(bin);
  const auto fine = static_cast<long long>(kFineBins);
  const long long ns =
      b < fine ? (b + 1) * kFineNs : kFineEndNs + (b - fine + 1) * kCoarseNs;
  return static_cast<double>(ns) / 1000.0;
}

void LatencyHistogram::add(std::chrono::nanoseconds lateness) {
  // An early sample still enters bin 0 and the total.
  if (lateness.count() < 0) {
    ++early_;
    lateness = std::chrono::nanoseconds(0);
  }
  if (lateness > max_) max_ = lateness;
  add_bin(bin_of(lateness), 1);
}

void LatencyHistogram::add_bin(std::size_t bin, std::uint64_t count) {
  count_ += count;
  if (bin < kBins) {
    bins_[bin] += count;
  } else {
    overflows_ += count;
  }
}

double LatencyHistogram::percentile_us(double q) const {
  if (count_ == 0) return 0;
  // The rank rounds up: q = 0.99 of 250 samples is 247.5, so the 248th.
  const auto rank =
      static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_)));
  std::uint64_t seen = 0;
  for (std::size_t bin = 0; bin < kBins; ++bin) {
    seen += bins_[bin];
    if (seen >= rank) return upper_edge_us(bin);
  }
  return static_cast<double>(max_.count()) / 1000.0;
}

std::vector<std::uint64_t> microsecond_bins(
    const std::vector<std::uint64_t>& bins) {
  std::vector<std::uint64_t> us;
  for (std::size_t b = 0; b < bins.size(); ++b) {
    if (bins[b] == 0) continue;
    // The bin's lower edge is the upper edge of the one before it.
    const double start = b == 0 ? 0 : LatencyHistogram::upper_edge_us(b - 1);
    // Truncation folds ten fine bins into one: bins 0 to 9 go to 0, bin 10 to 1.
    const auto at = static_cast<std::size_t>(start);
    if (us.size() <= at) us.resize(at + 1);
    us[at] += bins[b];
  }
  return us;
}
