// The lateness histogram's bins at their edges, and the figures read from
// it: what every ratio the benchmark judges rests on.
#include "latency_histogram.h"

#include <gtest/gtest.h>

#include <chrono>

#include "case_result.h"
#include "results_json.h"

namespace {

using std::chrono::nanoseconds;

struct BinCase {
  long long ns;
  std::size_t bin;
  long long lower_edge_ns;
  double upper_edge_us;
};

TEST(LatencyHistogram, BinsAtTheirEdges) {
  const BinCase cases[] = {
      {-5, 0, 0, 0.1},
      {0, 0, 0, 0.1},
      {99, 0, 0, 0.1},
      {100, 1, 100, 0.2},
      {10'049, 100, 10'000, 10.1},
      {999'999, 9999, 999'900, 1000},
      {1'000'000, 10000, 1'000'000, 1001},
      {1'000'999, 10000, 1'000'000, 1001},
      {9'999'999, 18999, 9'999'000, 10'000},
      {10'000'000, 19000, 10'000'000, 10'100},
      {99'999'999, 19899, 99'900'000, 100'000},
      {100'000'000, LatencyHistogram::kBins, 100'000'000, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LatencyHistogram::bin_of(nanoseconds(c.ns)), c.bin) << c.ns;
    EXPECT_EQ(LatencyHistogram::lower_edge_ns(c.bin), c.lower_edge_ns) << c.ns;
    if (c.bin < LatencyHistogram::kBins) {
      EXPECT_DOUBLE_EQ(LatencyHistogram::upper_edge_us(c.bin), c.upper_edge_us)
          << c.ns;
    }
  }
}

TEST(LatencyHistogram, PercentilesEarlyAndOverflow) {
  LatencyHistogram h;
  for (int i = 0; i < 98; ++i) h.add(nanoseconds(10'020));  // bin 10.0-10.1
  h.add(nanoseconds(-3));
  h.add(nanoseconds(250'000'000));  // past the last bin
  EXPECT_EQ(h.count(), 100u);
  EXPECT_EQ(h.early(), 1u);
  EXPECT_EQ(h.overflows(), 1u);
  EXPECT_DOUBLE_EQ(h.percentile_us(0.0), 0.1);  // the early one, as 0
  EXPECT_DOUBLE_EQ(h.percentile_us(0.5), 10.1);
  // Rank 99 of 100 is the last of the 98 equal samples, after the early one; only rank 100 reaches
  // the overflow.
  EXPECT_DOUBLE_EQ(h.percentile_us(0.99), 10.1);
  EXPECT_DOUBLE_EQ(h.percentile_us(1.0), 250'000);  // the exact maximum
}

// 1 us bins to 10 ms, each exact; a coarser one at the us it starts at. A
// result keeps the bins to the last used, and they fold alike.
TEST(LatencyHistogram, FoldsIntoMicrosecondBins) {
  LatencyHistogram h;
  h.add(nanoseconds(10'020));
  h.add(nanoseconds(10'980));
  h.add(nanoseconds(1'150'999));   // a 1 us bin above 1 ms
  h.add(nanoseconds(12'345'000));  // a 100 us bin, from 12300 us
  ASSERT_EQ(h.used_bins().size(),
            LatencyHistogram::bin_of(nanoseconds(12'345'000)) + 1);
  for (const auto& bins : {h.bins(), h.used_bins()}) {
    const auto us = microsecond_bins(bins);
    ASSERT_EQ(us.size(), 12301u);
    EXPECT_EQ(us[10], 2u);
    EXPECT_EQ(us[1150], 1u);
    EXPECT_EQ(us[12300], 1u);
  }
}

TEST(CaseResult, SlicesMergeIntoOneHistogramAndTravel) {
  CaseResult a, b;
  LatencyHistogram ha, hb;
  ha.add(nanoseconds(9'950));
  hb.add(nanoseconds(12'340));
  hb.add(nanoseconds(12'340));
  a.take(ha);
  b.take(hb);
  b.turn_p50_us = {12.4};
  b.latency_request = true;
  a.add_slice(b);
  // The median of the pooled samples 9.95, 12.34 and 12.34 is in the bin ending at 12.4. Averaging
  // the slices' own medians, 10.0 and 12.4, would give 11.2.
  EXPECT_DOUBLE_EQ(a.p50_us, 12.4);
  EXPECT_DOUBLE_EQ(a.max_us, 12.34);
  const ChildReport report = read_child_lines({case_line(a)});
  ASSERT_EQ(report.cases.size(), 1u);
  const CaseResult& back = report.cases.front();
  EXPECT_EQ(back.bins, a.bins);
  EXPECT_EQ(back.turn_p50_us, a.turn_p50_us);
  // Only the added slice had this set, so it must survive both the merge and the trip through the
  // line.
  EXPECT_TRUE(back.latency_request);
  EXPECT_DOUBLE_EQ(back.p50_us, 12.4);
}

}  // namespace
