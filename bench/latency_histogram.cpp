/*
 * Maps a lateness to one of a fixed number of bins through a small table of tiers, and reads edges
 * and percentiles back from bin numbers. add clamps a sample at zero and hands its bin to add_bin,
 * which keeps the totals that percentile_us walks upward. Binning and edges both work from kTiers,
 * so they agree with each other.
 */
#include "latency_histogram.h"

#include <algorithm>
#include <cmath>

namespace {

// Each tier of bins: where it starts, in ns, and how wide its bins are.
struct Tier {
  std::size_t first_bin;
  long long start_ns;
  long long width_ns;
};

// Ascending order is required: both lookups keep the last tier whose start is not past the value.
constexpr Tier kTiers[] = {
    {0, 0, 100},
    {LatencyHistogram::kFineBins, 1'000'000, 1'000},
    {LatencyHistogram::kFineBins + LatencyHistogram::kMicroBins, 10'000'000,
     100'000},
};
constexpr long long kEndNs = 100'000'000;

const Tier& tier_of_bin(std::size_t bin) {
  const Tier* found = &kTiers[0];
  for (const Tier& t : kTiers) {
    if (bin >= t.first_bin) found = &t;
  }
  return *found;
}

}  // namespace

std::size_t LatencyHistogram::bin_of(std::chrono::nanoseconds lateness) {
  const long long ns = std::max(0LL, static_cast<long long>(lateness.count()));
  if (ns >= kEndNs) return kBins;
  const Tier* found = &kTiers[0];
  for (const Tier& t : kTiers) {
    if (ns >= t.start_ns) found = &t;
  }
  // 1,234,567 ns lies in the second tier: 10000 + (1,234,567 - 1,000,000) / 1000 = bin 10234.
  return found->first_bin +
         static_cast<std::size_t>((ns - found->start_ns) / found->width_ns);
}

long long LatencyHistogram::lower_edge_ns(std::size_t bin) {
  if (bin >= kBins) return kEndNs;
  const Tier& t = tier_of_bin(bin);
  return t.start_ns + static_cast<long long>(bin - t.first_bin) * t.width_ns;
}

double LatencyHistogram::upper_edge_us(std::size_t bin) {
  return static_cast<double>(lower_edge_ns(bin + 1)) / 1000.0;
}

void LatencyHistogram::add(std::chrono::nanoseconds lateness) {
  if (lateness.count() < 0) {
    ++early_;
    lateness = std::chrono::nanoseconds(0);
  }
  if (lateness > max_) max_ = lateness;
  add_bin(bin_of(lateness), 1);
}

// Leaves max_ alone: a caller adding overflow samples here sets it through set_max, since
// percentile_us answers with it past the last bin.
void LatencyHistogram::add_bin(std::size_t bin, std::uint64_t count) {
  count_ += count;
  if (bin < kBins) {
    bins_[bin] += count;
  } else {
    overflows_ += count;
  }
}

std::vector<std::uint64_t> LatencyHistogram::used_bins() const {
  auto last = bins_.size();
  while (last > 0 && bins_[last - 1] == 0) --last;
  return {bins_.begin(), bins_.begin() + static_cast<std::ptrdiff_t>(last)};
}

double LatencyHistogram::percentile_us(double q) const {
  if (count_ == 0) return 0;
  // Rounds up to a whole sample: q = 0.99 of 250 samples is 247.5, so the 248th smallest decides.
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
  // Bins 120 to 129 start at 12,000 to 12,900 ns and all land in entry 12.
  for (std::size_t b = 0; b < bins.size(); ++b) {
    if (bins[b] == 0) continue;
    const auto at =
        static_cast<std::size_t>(LatencyHistogram::lower_edge_ns(b) / 1000);
    if (us.size() <= at) us.resize(at + 1);
    us[at] += bins[b];
  }
  return us;
}
