#include "exports.h"

#include <cassert>
#include <iterator>
#include <string>
#include <string_view>

#include "run_info.h"

namespace {

// Each ratio to the floor is followed by its interval's bounds.
constexpr const char* kColumns[] = {"run",
                                    "profile",
                                    "route",
                                    "due",
                                    "delivered",
                                    "merged",
                                    "early",
                                    "overflows",
                                    "p50_us",
                                    "p90_us",
                                    "p99_us",
                                    "p999_us",
                                    "max_us",
                                    "cpu_us",
                                    "worst_drift",
                                    "p50_vs_floor",
                                    "p50_vs_floor_low",
                                    "p50_vs_floor_high",
                                    "p99_vs_floor",
                                    "p99_vs_floor_low",
                                    "p99_vs_floor_high",
                                    "cpu_vs_floor",
                                    "cpu_vs_floor_low",
                                    "cpu_vs_floor_high",
                                    "interval",
                                    "turns"};

// The columns of names rather than numbers, left-aligned in Markdown.
bool is_text_column(std::string_view name) {
  return name == "run" || name == "profile" || name == "route" ||
         name == "interval";
}

// A ratio's median and its interval's bounds; empty cells for a case
// without ratios (the floor, cyclictest).
void add_ratio(std::vector<std::string>& cells,
               const std::vector<double>& turns) {
  if (turns.empty()) {
    cells.insert(cells.end(), 3, "");
    return;
  }
  const RatioSummary s = summarize(turns);
  for (const double v : {s.median, s.low, s.high})
    cells.push_back(number_text(v));
}

// A case's cells, in the order of kColumns; "" where a figure does not
// apply (merges of cyclictest, ratios of the floor).
std::vector<std::string> cells(const CaseResult& c) {
  const bool routed = !c.turn_p50_ratio.empty();
  const RatioSummary p50 = summarize(c.turn_p50_ratio);
  std::vector<std::string> items{
      run_label(c.realtime),
      c.condition,
      c.route,
      std::to_string(c.due),
      std::to_string(c.delivered),
      c.route == "cyclictest" ? "" : std::to_string(c.merged()),
      std::to_string(c.early),
      std::to_string(c.overflows),
      number_text(c.p50_us),
      number_text(c.p90_us),
      number_text(c.p99_us),
      number_text(c.p999_us),
      number_text(c.max_us),
      c.cpu_us_per_delivery < 0 ? "" : number_text(c.cpu_us_per_delivery),
      std::to_string(c.worst_drift)};
  add_ratio(items, c.turn_p50_ratio);
  add_ratio(items, c.turn_p99_ratio);
  add_ratio(items, c.turn_cpu_ratio);
  items.emplace_back(routed ? interval_kind(p50) : "");
  items.push_back(routed ? std::to_string(p50.turns) : "");
  assert(items.size() == std::size(kColumns));
  return items;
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

std::string number_text(double value, int significant) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*g", significant, value);
  return text;
}

// No cell holds a comma, a quote or a newline: names and numbers only.
bool write_csv(std::FILE* out, const std::vector<CaseResult>& cases) {
  row(out, header(), "", ",", "\n");
  for (const auto& c : cases) row(out, cells(c), "", ",", "\n");
  return !std::ferror(out);
}

bool write_markdown(std::FILE* out, const std::vector<CaseResult>& cases) {
  row(out, header(), "| ", " | ", " |\n");
  std::vector<std::string> alignment;
  for (const char* name : kColumns)
    alignment.emplace_back(is_text_column(name) ? ":---" : "---:");
  row(out, alignment, "|", "|", "|\n");
  for (const auto& c : cases) row(out, cells(c), "| ", " | ", " |\n");
  return !std::ferror(out);
}
