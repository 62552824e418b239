// Sleep on the monotonic clock.
#include <gtest/gtest.h>

#include "contract_support.h"

namespace {

TEST(Sleep, NeverReturnsEarly) {
  for (DWORD ms : {1u, 2u, 5u, 20u, 100u}) {
    const auto start = Clock::now();
    Sleep(ms);
    // The tolerance is added to the measured time: with 1 ms allowed, Sleep(5) passes at 4 ms but
    // not at 3.9.
    EXPECT_GE(Clock::now() - start + platform_traits.early_tolerance,
              milliseconds(ms))
        << "Sleep(" << ms << ")";
  }
}

}  // namespace
