// The standard latency tool, where installed, over the same interval: its
// own figures beside ours.
#pragma once

#include <optional>
#include <string>

#include "case_result.h"
#include "cases.h"
#include "cyclictest_wakes.h"

// Runs cyclictest for options.length (a turn: it keeps the samples of 16 s
// at most) with one thread at a 1 ms interval, at the service thread's
// real-time priority when it has one. Blocks for the run. Nothing when
// cyclictest is not installed or fails, as it does without the right to
// set its scheduling. command is set to the command line it ran, or ""
// when it is not installed; wakes, when given, to its thread and each
// wake's lateness.
std::optional<CaseResult> run_cyclictest(const CaseOptions& options,
                                         const SchedInfo& service,
                                         std::string& command,
                                         CyclictestWakes* wakes = nullptr);

// Whether cyclictest is installed where run_cyclictest looks. Does not block.
bool cyclictest_available();
