// Both programs linked with the scripted fake platform: the exact bytes on
// standard output, the exact platform calls of the main thread in order,
// the counting thread's waits, the final count and the exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

// One table of cases drives both programs through a single parameterised test body. Each case's
// script reaches the program through the environment, together with the path of a log. Afterwards
// the standard output is compared byte for byte, and the log is split in two: its last line is the
// closing summary, and the lines before it must equal the expected calls in order. Those expected
// calls are joined from shared fragments, so changing one fragment changes what many cases demand.
enum class Program { callback, event };

struct Case {
  const char* name;
  Program program;
  const char* script;
  std::string expected_stdout;
  std::vector<std::string> expected_calls;  // the main thread's, in order
  std::string expected_exit;                // the fake's closing line
  // Last and defaulted, so that a case without command-line arguments can simply leave it out.
  std::vector<std::string> args = {};
};

using Calls = std::vector<std::string>;

// Takes the left side by value and appends to that copy, so the shared constants stay unchanged
// and a chain of + keeps the calls in the order written.
Calls operator+(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Takes running totals, not the ticks of each interval: {0, 7} gives "# ticks = 0" and then "#
// ticks = 7", each ending in a newline.
std::string reports(const std::vector<long>& values) {
  std::string text;
  for (long v : values) text += "# ticks = " + std::to_string(v) + "\n";
  return text;
}

std::string exit_line(long waits, long ticks) {
  return "exit: counting thread waits=" + std::to_string(waits) +
         " tick_count=" + std::to_string(ticks);
}

// These fragments are built at start-up in the order written, and the case table copies from them.
// Moved to another source file, they might not be built yet when the table is.
const Calls kCaps = {"timeGetDevCaps(size=8)"};
// Parentheses pick the count constructor: five equal entries, one for each report a full run
// prints.
const Calls kSleeps(5, "Sleep(1000)");
const Calls kEventSetUp = {"CreateEventA(null, 0, 0, null)",
                           "CreateThread(null, 0, procedure, null, 0)",
                           "SetThreadPriority(thread, 1)"};
// The order is part of the check: the set wakes the thread, the wait lets it finish, and only then
// are the handles closed.
const Calls kEventStop = {"SetEvent(event)",
                          "WaitForSingleObject(thread, INFINITE)",
                          "CloseHandle(thread)", "CloseHandle(event)"};

// A run whose timer starts: the timer must be killed before the period is given back.
Calls timer_run(const char* set_event_call) {
  return kCaps + Calls{"timeBeginPeriod(1)", set_event_call} + kSleeps +
         Calls{"timeKillEvent(7)", "timeEndPeriod(1)"};
}

// With no timer there is nothing to sleep for or to kill, but the period already begun must still
// be ended.
Calls timer_failure(const char* set_event_call) {
  return kCaps +
         Calls{"timeBeginPeriod(1)", set_event_call, "timeEndPeriod(1)"};
}

// The last argument holds the flags: 0x1 is TIME_PERIODIC, and 0x11 adds TIME_CALLBACK_EVENT_SET,
// which makes the third argument an event handle instead of a function.
const char* const kCallbackTimer = "timeSetEvent(1, 1, callback, 0, 0x1)";
const char* const kEventTimer = "timeSetEvent(1, 1, event, 0, 0x11)";
const std::string kNotAllowed = "1 ms resolution not allowed\n";
const std::string kNoTimer = "Failed to generate multimedia timer.\n";
const std::vector<long> kThousands = {1000, 2000, 3000, 4000, 5000};

// In a script, ticks= has one entry per report. An entry such as 2x500 adds 1000 to a callback
// count, but 3x1000 adds only 3 to an event count, because expiries merge into one wake. So
// 10x5,1,3x1000,0,0 totals 10+1+3 = 14 wakes, and 15 waits with the one that ends the thread. With
// kill_ticks=3 the reports stop at 5 while the final count is 8.
const Case kCases[] = {
    // callback_tick_counter
    {"CallbackCountsEveryTick", Program::callback,
     "ticks=1000,1000,1000,1000,1000", reports(kThousands),
     timer_run(kCallbackTimer), exit_line(0, 5000)},
    {"CallbackIgnoresArguments",
     Program::callback,
     "ticks=1000,1000,1000,1000,1000",
     reports(kThousands),
     timer_run(kCallbackTimer),
     exit_line(0, 5000),
     {"--help", "-v", "5"}},
    {"CallbackReportsUnevenTicksCumulatively", Program::callback,
     "ticks=0,7,2x500,3,0", reports({0, 7, 1007, 1010, 1010}),
     timer_run(kCallbackTimer), exit_line(0, 1010)},
    {"CallbackWithoutTicksReportsZeros", Program::callback, "",
     reports({0, 0, 0, 0, 0}), timer_run(kCallbackTimer), exit_line(0, 0)},
    {"CallbackCountsButNeverReportsTicksAfterTheLastRead", Program::callback,
     "ticks=1,1,1,1,1 kill_ticks=3", reports({1, 2, 3, 4, 5}),
     timer_run(kCallbackTimer), exit_line(0, 8)},
    {"CallbackMinimumPeriodTwo", Program::callback, "caps=2", kNotAllowed,
     kCaps, exit_line(0, 0)},
    {"CallbackMinimumPeriodZero", Program::callback, "caps=0", kNotAllowed,
     kCaps, exit_line(0, 0)},
    {"CallbackFailedQuery", Program::callback, "caps=fail", kNotAllowed, kCaps,
     exit_line(0, 0)},
    {"CallbackTimerFails", Program::callback, "timer=fail", kNoTimer,
     timer_failure(kCallbackTimer), exit_line(0, 0)},

    // event_tick_counter: waits are one per wake plus the one the stop ends
    {"EventCountsEveryWake", Program::event, "ticks=1000,1000,1000,1000,1000",
     reports(kThousands), kEventSetUp + timer_run(kEventTimer) + kEventStop,
     exit_line(5001, 5000)},
    {"EventIgnoresArguments",
     Program::event,
     "ticks=1000,1000,1000,1000,1000",
     reports(kThousands),
     kEventSetUp + timer_run(kEventTimer) + kEventStop,
     exit_line(5001, 5000),
     {"a", "b"}},
    {"EventMergesExpiriesThatFindTheThreadHeldOff", Program::event,
     "ticks=10x5,1,3x1000,0,0", reports({10, 11, 14, 14, 14}),
     kEventSetUp + timer_run(kEventTimer) + kEventStop, exit_line(15, 14)},
    {"EventWithoutTicksReportsZeros", Program::event, "",
     reports({0, 0, 0, 0, 0}),
     kEventSetUp + timer_run(kEventTimer) + kEventStop, exit_line(1, 0)},
    {"EventStopWakeIsNeverCounted", Program::event,
     "ticks=1,1,1,1,1 pending_at_kill", reports({1, 2, 3, 4, 5}),
     kEventSetUp + timer_run(kEventTimer) + kEventStop, exit_line(6, 5)},
    {"EventCountsButNeverReportsTicksAfterTheLastRead", Program::event,
     "ticks=1,1,1,1,1 kill_ticks=3", reports({1, 2, 3, 4, 5}),
     kEventSetUp + timer_run(kEventTimer) + kEventStop, exit_line(9, 8)},
    {"EventCannotCreateEvent",
     Program::event,
     "event=fail",
     "can't create event\n",
     {"CreateEventA(null, 0, 0, null)"},
     exit_line(0, 0)},
    {"EventCannotCreateThread",
     Program::event,
     "thread=fail",
     "can't create thread\n",
     {"CreateEventA(null, 0, 0, null)",
      "CreateThread(null, 0, procedure, null, 0)"},
     exit_line(0, 0)},
    {"EventMinimumPeriodTwoStillStopsTheThread", Program::event, "caps=2",
     kNotAllowed, kEventSetUp + kCaps + kEventStop, exit_line(1, 0)},
    {"EventFailedQueryStillStopsTheThread", Program::event, "caps=fail",
     kNotAllowed, kEventSetUp + kCaps + kEventStop, exit_line(1, 0)},
    {"EventTimerFailsStillStopsTheThread", Program::event, "timer=fail",
     kNoTimer, kEventSetUp + timer_failure(kEventTimer) + kEventStop,
     exit_line(1, 0)},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Case; failures then show the case's name instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A directory of this run's own (mkdtemp), so runs from two build trees at
// once never write each other's logs; removed with its log at the end.
class RunDirectory {
 public:
  RunDirectory() {
    std::string pattern = testing::TempDir() + "tick_fake_XXXXXX";
    // mkdtemp overwrites the X's in place, so pattern holds the real name afterwards. The trailing
    // slash lets callers append a file name directly.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern + "/";
  }
  ~RunDirectory() {
    if (path_.empty()) return;
    // The log goes first because rmdir removes only an empty directory; any other file left there
    // would keep the directory in place.
    std::remove((path_ + "fake.log").c_str());
    rmdir(path_.c_str());
  }
  // "" when no directory could be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class ScriptedProgram : public testing::TestWithParam<Case> {};

TEST_P(ScriptedProgram, BehavesExactly) {
  const Case& c = GetParam();
  const std::string path =
      c.program == Program::callback ? CALLBACK_FAKE_PATH : EVENT_FAKE_PATH;
  // Declared before the run so that it outlives the reading of the log; its destructor also cleans
  // up when an ASSERT returns early.
  const RunDirectory directory;
  ASSERT_FALSE(directory.path().empty()) << "no temporary directory";
  const std::string log = directory.path() + "fake.log";

  const ProgramRun run =
      run_program(path, c.args,
                  {std::string("FAKE_PLATFORM_SCRIPT=") + c.script,
                   "FAKE_PLATFORM_LOG=" + log},
                  30);

  ASSERT_FALSE(run.timed_out);
  // Zero is expected of the failure cases too: they show only in the output and the calls.
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stdout_bytes, c.expected_stdout);
  Calls calls = lines_of(read_file(log));
  // Must be fatal, since back() and pop_back() on an empty vector are undefined.
  ASSERT_FALSE(calls.empty());
  // A copy, not a reference, because pop_back destroys the element.
  const std::string exit = calls.back();
  calls.pop_back();
  EXPECT_EQ(calls, c.expected_calls);
  EXPECT_EQ(exit, c.expected_exit);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScriptedProgram, testing::ValuesIn(kCases),
                         [](const auto& param_info) {
                           // GoogleTest needs these names to be unique and free of spaces and
                           // punctuation, which binds every name added to the table.
                           return param_info.param.name;
                         });

}  // namespace
