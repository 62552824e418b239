// Lateness in bins fixed in number however long a run lasts: 100 ns bins
// below 1 ms, where the figures judged lie, 1 us bins to 10 ms, as
// cyclictest -h keeps them, and 100 us bins up to 100 ms.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

class LatencyHistogram {
 public:
  static constexpr std::size_t kFineBins = 10000;  // 100 ns each, to 1 ms
  static constexpr std::size_t kMicroBins = 9000;  // 1 us each, to 10 ms
  static constexpr std::size_t kCoarseBins = 900;  // 100 us each, to 100 ms
  static constexpr std::size_t kBins = kFineBins + kMicroBins + kCoarseBins;
  // The range held in bins of 1 us or finer, in us.
  static constexpr std::size_t kMicrosecondRange = 10000;

  // The bin a lateness falls in; kBins past the last. Negative counts as 0.
  static std::size_t bin_of(std::chrono::nanoseconds lateness);
  // The lateness at the lower edge of a bin, in ns (kBins: the range's end).
  static long long lower_edge_ns(std::size_t bin);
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
  // The bins up to the last that holds a sample: what a result keeps, so
  // that a case costs memory for the range it used.
  std::vector<std::uint64_t> used_bins() const;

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

// Bins of this histogram's layout (whole or cut after the last used) folded
// into 1 us bins, as cyclictest -h writes them, up to the last one that
// holds a sample. Exact below kMicrosecondRange; a coarser bin's samples go
// to the microsecond its range starts at.
std::vector<std::uint64_t> microsecond_bins(
    const std::vector<std::uint64_t>& bins);
