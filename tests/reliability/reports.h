// Reading the programs' reports.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The five values of exactly five "# ticks = N\n" lines that never fall, or
// nothing when the output is anything else.
std::optional<std::vector<long>> parse_reports(const std::string& output);
