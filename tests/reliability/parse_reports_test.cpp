// The report parser the reliability tests rely on.
#include <gtest/gtest.h>

#include "reports.h"

namespace {

// One report too many.
constexpr const char* kSixLines =
    "# ticks = 1\n# ticks = 2\n# ticks = 3\n# ticks = 4\n# ticks = 5\n"
    "# ticks = 6\n";

TEST(ParseReports, AcceptsExactlyFiveRisingLines) {
  // Repeated values pass, as 0 after 0 does here: a count may stand still but not fall.
  EXPECT_EQ(parse_reports("# ticks = 0\n# ticks = 0\n# ticks = 1\n# ticks = "
                          "999\n# ticks = 2000\n"),
            (std::vector<long>{0, 0, 1, 999, 2000}));
  // Too few lines fail the final count; a fifth line without its newline, or a carriage return
  // before one, fails the match; 4 after 5 fails the order.
  for (const char* bad :
       {"", "# ticks = 1\n",
        "# ticks = 1\n# ticks = 2\n# ticks = 3\n# ticks = 4\n",
        "# ticks = 1\n# ticks = 2\n# ticks = 3\n# ticks = 4\n# ticks = 5",
        "# ticks = 5\n# ticks = 4\n# ticks = 6\n# ticks = 7\n# ticks = 8\n",
        kSixLines,
        "# ticks = 1\r\n# ticks = 2\n# ticks = 3\n# ticks = 4\n# ticks = 5\n",
        "1 ms resolution not allowed\n"}) {
    EXPECT_FALSE(parse_reports(bad)) << bad;
  }
}

}  // namespace
