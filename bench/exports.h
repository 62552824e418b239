// The cases as hyperfine's exports name them: CSV and Markdown, one row a
// case, the same columns in both.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "case_result.h"

// A figure as the exports and compare write it: its shortest form to that
// many significant digits ("%g"). Does not fail.
std::string number_text(double value, int significant = 6);

// Each writes a header and one row a case; false when a write failed.
bool write_csv(std::FILE* out, const std::vector<CaseResult>& cases);
bool write_markdown(std::FILE* out, const std::vector<CaseResult>& cases);
