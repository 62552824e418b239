// Lateness in 1 us bins, fixed in size however long a run lasts.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

class LatencyHistogram {
 public:
  static constexpr std::size_t kBins = 10000;  // 0 .. 9999 us, then overflow

  // Adds one lateness; a negative one (early) is counted apart.
  void add(std::chrono::nanoseconds lateness);

  // Adds count samples of bin us, or overflows past the last bin; for
  // histograms read from another tool.
  void add_bin(std::size_t us, std::uint64_t count);
  void set_max(std::chrono::nanoseconds max) { max_ = max; }

  std::uint64_t count() const { return count_; }
  std::uint64_t early() const { return early_; }
  std::uint64_t overflows() const { return overflows_; }
  std::chrono::nanoseconds max() const { return max_; }
  const std::vector<std::uint64_t>& bins() const { return bins_; }

  // The lateness below which a fraction q of the samples fall, in us, to
  // the bin; samples past the last bin count at the exact maximum.
  double percentile_us(double q) const;

 private:
  std::vector<std::uint64_t> bins_ = std::vector<std::uint64_t>(kBins);
  std::uint64_t count_ = 0;
  std::uint64_t early_ = 0;
  std::uint64_t overflows_ = 0;
  std::chrono::nanoseconds max_{0};
};
