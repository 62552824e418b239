// The cases as hyperfine's exports name them: CSV and Markdown, one row a
// case, the same columns in both.
#pragma once

#include <cstdio>
#include <vector>

#include "case_result.h"

// Each writes a header and one row a case; false when a write failed.
bool write_csv(std::FILE* out, const std::vector<CaseResult>& cases);
bool write_markdown(std::FILE* out, const std::vector<CaseResult>& cases);
