/*
 * Flattens each CaseResult into one row of text and writes the rows as CSV or as a Markdown table.
 * Both writers take their titles from header() and their values from cells(), and differ only in
 * the strings they hand to row(). Single writes are not checked: stdio keeps a stream's error flag
 * set, so one ferror at the end covers them. Text still in the stream's buffer has not been tested
 * by then, so the caller has to check its own flush or close.
 */
#include "exports.h"

#include <string>

#include "run_info.h"

namespace {

// Nothing but position ties a title to its value: a column added here needs its cell at the same
// place in cells().
constexpr const char* kColumns[] = {
    "run",          "profile",      "route",        "due",      "delivered",
    "merged",       "early",        "overflows",    "p50_us",   "p90_us",
    "p99_us",       "p999_us",      "max_us",       "cpu_us",   "worst_drift",
    "p50_vs_floor", "p99_vs_floor", "cpu_vs_floor", "interval", "turns"};

// Six significant digits: 1234.567 gives 1234.57, and 1234567 gives 1.23457e+06.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// A case's cells, in the order of kColumns; "" where a figure does not
// apply (merges of cyclictest, ratios of the floor).
std::vector<std::string> cells(const CaseResult& c) {
  // note_turn_ratios fills the three ratio lists together, so one stands for all.
  const bool routed = !c.turn_p50_ratio.empty();
  const RatioSummary p50 = summarize(c.turn_p50_ratio);
  return {run_label(c.realtime),
          c.condition,
          c.route,
          std::to_string(c.due),
          std::to_string(c.delivered),
          c.route == "cyclictest" ? "" : std::to_string(c.merged()),
          std::to_string(c.early),
          std::to_string(c.overflows),
          number(c.p50_us),
          number(c.p90_us),
          number(c.p99_us),
          number(c.p999_us),
          number(c.max_us),
          c.cpu_us_per_delivery < 0 ? "" : number(c.cpu_us_per_delivery),
          std::to_string(c.worst_drift),
          routed ? number(p50.median) : "",
          routed ? number(summarize(c.turn_p99_ratio).median) : "",
          routed ? number(summarize(c.turn_cpu_ratio).median) : "",
          routed ? interval_kind(p50) : "",
          routed ? std::to_string(p50.turns) : ""};
}

// One row: the cells between begin, separator and end.
void row(std::FILE* out, const std::vector<std::string>& items,
         const char* begin, const char* separator, const char* end) {
  std::fputs(begin, out);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) std::fputs(separator, out);
    std::fputs(items[i].c_str(), out);
  }
  std::fputs(end, out);
}

std::vector<std::string> header() {
  return {std::begin(kColumns), std::end(kColumns)};
}

}  // namespace

// No cell holds a comma, a quote or a newline: names and numbers only.
bool write_csv(std::FILE* out, const std::vector<CaseResult>& cases) {
  row(out, header(), "", ",", "\n");
  for (const auto& c : cases) row(out, cells(c), "", ",", "\n");
  return !std::ferror(out);
}

bool write_markdown(std::FILE* out, const std::vector<CaseResult>& cases) {
  row(out, header(), "| ", " | ", " |\n");
  // Markdown needs this delimiter row, with as many cells as the header.
  row(out, std::vector<std::string>(header().size(), ":---"), "|", "|", "|\n");
  for (const auto& c : cases) row(out, cells(c), "| ", " | ", " |\n");
  return !std::ferror(out);
}
