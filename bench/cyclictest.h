// The standard latency tool, where installed, over the same interval: its
// own figures beside ours.
#pragma once

#include <optional>

#include "case_result.h"
#include "cases.h"

// Runs cyclictest for options.length (a turn: it keeps the samples of 16 s
// at most) with one thread at a 1 ms interval, at the service thread's
// real-time priority when it has one. Blocks for the run. Nothing when
// cyclictest is not installed or fails, as it does without the right to
// set its scheduling.
std::optional<CaseResult> run_cyclictest(const CaseOptions& options,
                                         const SchedInfo& service);
