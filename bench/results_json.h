// The benchmark's results as JSON: one case, the whole run, and the lines a
// no-rt child sends its parent.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "case_result.h"
#include "report.h"
#include "run_info.h"

// The layout of result_document. 4 names a case's load profile "profile"
// (3 named it "condition").
inline constexpr int kResultSchema = 4;

// A case with every field it holds, and back. from_json throws
// nlohmann::json::exception on a missing field or a wrong type.
void to_json(nlohmann::json& j, const CaseResult& result);
void from_json(const nlohmann::json& j, CaseResult& result);

// What every result carries, a scale run's too: the schema, the tool, the
// host, when it ran and its command line.
nlohmann::json provenance_document(const RunInfo& info);

// The whole result: the run's facts, the cases with their derived figures
// (merged, ratios to the floor with their intervals), the targets.
nlohmann::json result_document(const std::vector<CaseResult>& cases,
                               const std::vector<Target>& targets,
                               const RunInfo& info);

// Writes the document, indented, and a newline; false when a write failed.
bool print_json(std::FILE* out, const std::vector<CaseResult>& cases,
                const std::vector<Target>& targets, const RunInfo& info);

// What a no-rt child reports: its cases and the programs it ran.
struct ChildReport {
  std::vector<CaseResult> cases;
  std::vector<ToolRun> loads, cyclictest;
};

// One line for each, and the report gathered back from such lines; a line
// that is not one of them is passed over.
std::string case_line(const CaseResult& result);
std::string load_line(const ToolRun& load);
std::string cyclictest_line(const ToolRun& run);
ChildReport read_child_lines(const std::vector<std::string>& lines);
