// Both real programs with a standard output that takes nothing: closed, or a
// device that is always full. No crash, exit status 0.
#include <gtest/gtest.h>

#include <tuple>

#include "run_program.h"

namespace {

using Hostile = std::tuple<const char*, ChildStdout>;

class HostileStdout : public testing::TestWithParam<Hostile> {};

TEST_P(HostileStdout, StillExitsZero) {
  const auto [path, out] = GetParam();
  const ProgramRun run = run_program(path, {}, {}, 30, out);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, HostileStdout,
    testing::Combine(testing::Values(CALLBACK_PATH, EVENT_PATH),
                     testing::Values(ChildStdout::closed, ChildStdout::full_device)),
    [](const auto& param_info) {
      const bool callback = std::get<0>(param_info.param) == std::string(CALLBACK_PATH);
      const bool closed = std::get<1>(param_info.param) == ChildStdout::closed;
      return std::string(callback ? "callback" : "event") +
             (closed ? "_closed" : "_full");
    });

}  // namespace
