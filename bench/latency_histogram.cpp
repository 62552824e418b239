#include "latency_histogram.h"

#include <cmath>

void LatencyHistogram::add(std::chrono::nanoseconds lateness) {
  ++count_;
  if (lateness.count() < 0) {
    ++early_;
    lateness = std::chrono::nanoseconds(0);
  }
  if (lateness > max_) max_ = lateness;
  const auto bin = static_cast<std::size_t>(lateness.count() / 1000);
  if (bin < kBins) {
    ++bins_[bin];
  } else {
    ++overflows_;
  }
}

double LatencyHistogram::percentile_us(double q) const {
  if (count_ == 0) return 0;
  const auto rank =
      static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_)));
  std::uint64_t seen = 0;
  for (std::size_t bin = 0; bin < kBins; ++bin) {
    seen += bins_[bin];
    // A sample in bin b lies in [b, b + 1) us; report the bin's upper edge.
    if (seen >= rank) return static_cast<double>(bin + 1);
  }
  return static_cast<double>(max_.count()) / 1000.0;
}

void LatencyHistogram::add_bin(std::size_t us, std::uint64_t count) {
  count_ += count;
  if (us < kBins) {
    bins_[us] += count;
  } else {
    overflows_ += count;
  }
}
