// Both real programs with a standard output that takes nothing or stops
// taking: closed, a device that is always full, a pipe whose reader has
// gone (as `| true`), a reader that leaves after one line (as `| head -1`,
// with the programs' output line-buffered by stdbuf). No crash, no signal,
// exit status 0.
#include <gtest/gtest.h>

#include <tuple>

#include "run_program.h"

namespace {

using Hostile = std::tuple<const char*, ChildStdout>;

class HostileStdout : public testing::TestWithParam<Hostile> {};

TEST_P(HostileStdout, StillExitsZero) {
  const auto [path, out] = GetParam();
  // Line-buffered, the first report is written while the program still
  // runs, so the reader can leave before the rest is written.
  const bool line_buffered = out == ChildStdout::reader_leaves_after_a_line;
  const ProgramRun run =
      line_buffered ? run_program("/usr/bin/stdbuf", {"-oL", path}, {}, 30, out)
                    : run_program(path, {}, {}, 30, out);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_status, 0) << "-1: ended by a signal";
  if (line_buffered) {
    EXPECT_EQ(run.stdout_bytes.rfind("# ticks = ", 0), 0u) << run.stdout_bytes;
  }
}

std::string name_of(const testing::TestParamInfo<Hostile>& info) {
  const bool callback = std::get<0>(info.param) == std::string(CALLBACK_PATH);
  const char* names[] = {"", "_closed", "_full", "_broken_pipe",
                         "_reader_leaves"};
  return std::string(callback ? "callback" : "event") +
         names[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Programs, HostileStdout,
    testing::Combine(testing::Values(CALLBACK_PATH, EVENT_PATH),
                     testing::Values(ChildStdout::closed,
                                     ChildStdout::full_device,
                                     ChildStdout::broken_pipe,
                                     ChildStdout::reader_leaves_after_a_line)),
    name_of);

}  // namespace
