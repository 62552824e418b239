// timeGetDevCaps, timeBeginPeriod and timeEndPeriod.
#include <gtest/gtest.h>

#include <algorithm>

#include "contract_support.h"

namespace {

TEST(TimerCaps, FillsTheRecord) {
  TIMECAPS caps{};
  EXPECT_EQ(timeGetDevCaps(&caps, sizeof caps), TIMERR_NOERROR);
  EXPECT_EQ(caps.wPeriodMin, 1u);
  // Any listed maximum passes: 65535 is accepted under the Windows traits, which list 1000000 and
  // 65535, but not under the Linux ones.
  const auto& max = platform_traits.period_max;
  EXPECT_NE(std::find(max.begin(), max.end(), caps.wPeriodMax), max.end())
      << caps.wPeriodMax << " on " << platform_traits.name;
}

TEST(TimerPeriod, BeginAndEndMatchInPairs) {
  EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
  EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
  // Two begins take two ends, since a platform may count requests per period.
  EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
  EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
}

}  // namespace
