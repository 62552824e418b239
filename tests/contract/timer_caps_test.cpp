// timeGetDevCaps, timeBeginPeriod and timeEndPeriod.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "contract_support.h"

namespace {

bool one_of(const std::vector<MMRESULT>& allowed, MMRESULT result) {
  return std::find(allowed.begin(), allowed.end(), result) != allowed.end();
}

TEST(TimerCaps, FillsTheRecord) {
  TIMECAPS caps{};
  EXPECT_EQ(timeGetDevCaps(&caps, sizeof caps), TIMERR_NOERROR);
  EXPECT_EQ(caps.wPeriodMin, 1u);
  const auto& max = platform_traits.period_max;
  EXPECT_NE(std::find(max.begin(), max.end(), caps.wPeriodMax), max.end())
      << caps.wPeriodMax << " on " << platform_traits.name;
}

TEST(TimerCaps, RefusesANullOrShortRecordAndWritesNothing) {
  EXPECT_EQ(timeGetDevCaps(nullptr, sizeof(TIMECAPS)), TIMERR_NOCANDO);
  for (UINT size : {0u, 4u, 7u}) {
    TIMECAPS caps;
    std::memset(&caps, 0xAB, sizeof caps);
    EXPECT_EQ(timeGetDevCaps(&caps, size), TIMERR_NOCANDO) << "size " << size;
    EXPECT_EQ(caps.wPeriodMin, 0xABABABABu) << "size " << size;
    EXPECT_EQ(caps.wPeriodMax, 0xABABABABu) << "size " << size;
  }
}

TEST(TimerPeriod, BeginAndEndMatchInPairs) {
  EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
  EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
  EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
  EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
  EXPECT_TRUE(one_of(platform_traits.end_without_begin, timeEndPeriod(1)))
      << platform_traits.name;
}

TEST(TimerPeriod, RefusesPeriodsOutsideTheDeviceRange) {
  TIMECAPS caps{};
  ASSERT_EQ(timeGetDevCaps(&caps, sizeof caps), TIMERR_NOERROR);
  EXPECT_EQ(timeBeginPeriod(0), TIMERR_NOCANDO);
  EXPECT_EQ(timeEndPeriod(0), TIMERR_NOCANDO);
  const MMRESULT begin = timeBeginPeriod(caps.wPeriodMax + 1);
  EXPECT_TRUE(one_of(platform_traits.period_beyond_max, begin)) << begin;
  if (begin == TIMERR_NOERROR) timeEndPeriod(caps.wPeriodMax + 1);
}

}  // namespace
