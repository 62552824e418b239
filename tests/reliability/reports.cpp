/*
 * Matches the output line by line from its start, giving up at the first stray text or falling
 * value.
 */
#include "reports.h"

#include <regex>

std::optional<std::vector<long>> parse_reports(const std::string& output) {
  static const std::regex line("# ticks = (0|[1-9][0-9]*)\n");
  std::vector<long> values;
  auto it = output.begin();
  std::smatch m;
  while (it != output.end()) {
    // Without match_continuous the search would skip over stray text to a later report.
    if (!std::regex_search(it, output.end(), m, line,
                           std::regex_constants::match_continuous)) {
      return std::nullopt;
    }
    values.push_back(std::stol(m[1]));
    if (values.size() > 1 && values.back() < values[values.size() - 2]) {
      return std::nullopt;
    }
    it = m[0].second;
  }
  if (values.size() != 5) return std::nullopt;
  return values;
}
