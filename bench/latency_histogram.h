// Lateness in bins fixed in number however long a run lasts: 100 ns bins
// below 1 ms, where the figures judged lie, and 100 us bins up to 100 ms.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

class LatencyHistogram {
 public:
  static constexpr std::size_t kFineBins = 10000;  // 100 ns each, to 1 ms
  static constexpr std::size_t kCoarseBins = 990;  // 100 us each, to 100 ms
  static constexpr std::size_t kBins = kFineBins + kCoarseBins;

  // The bin a lateness falls in; kBins past the last. Negative counts as 0.
  static std::size_t bin_of(std::chrono::nanoseconds lateness);
  // The lateness at the upper edge of a bin, in us.
  static double upper_edge_us(std::size_t bin);

  // Adds one lateness; a negative one (early) is counted apart.
  void add(std::chrono::nanoseconds lateness);

  // Adds count samples to a bin (kBins or beyond: the overflow); for
  // histograms merged or read from another tool.
  void add_bin(std::size_t bin, std::uint64_t count);
  void set_max(std::chrono::nanoseconds max) { max_ = max; }

  std::uint64_t count() const { return count_; }
  std::uint64_t early() const { return early_; }
  std::uint64_t overflows() const { return overflows_; }
  std::chrono::nanoseconds max() const { return max_; }
  const std::vector<std::uint64_t>& bins() const { return bins_; }

  // The lateness below which a fraction q of the samples fall, in us, to
  // the bin's upper edge; samples past the last bin count at the maximum.
  double percentile_us(double q) const;

 private:
  std::vector<std::uint64_t> bins_ = std::vector<std::uint64_t>(kBins);
  std::uint64_t count_ = 0;
  std::uint64_t early_ = 0;
  std::uint64_t overflows_ = 0;
  std::chrono::nanoseconds max_{0};
};

// Bins of this histogram's layout folded into 1 us bins, as cyclictest -h
// writes them, up to the last one that holds a sample; a coarse bin's
// samples go to the microsecond its range starts at.
std::vector<std::uint64_t> microsecond_bins(
    const std::vector<std::uint64_t>& bins);
