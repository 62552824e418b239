// The exports as a spreadsheet or a README reads them, and a scale run's
// JSON as compare reads it back.
#include "exports.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "compare.h"
#include "run_info.h"
#include "scale_report.h"

namespace {

CaseResult routed_case() {
  CaseResult c;
  c.route = "callback";
  c.condition = "idle";
  c.realtime = true;
  c.due = c.delivered = 4000;
  c.p50_us = 10;
  c.cpu_us_per_delivery = 1.5;
  c.turn_p50_ratio = {1.0, 1.2, 0.9};
  c.turn_p99_ratio = {2.0, 2.5, 3.0};
  c.turn_cpu_ratio = {1.0, 1.0, 1.0};
  return c;
}

// What a writer put in a file, line by line.
template <typename Write>
std::vector<std::string> lines_written(Write write) {
  std::FILE* f = std::tmpfile();
  // EXPECT and not ASSERT: ASSERT's bare return does not compile in a function that returns a
  // value.
  EXPECT_NE(f, nullptr);
  EXPECT_TRUE(write(f));
  std::rewind(f);
  std::vector<std::string> lines;
  std::string line;
  // ch stays an int until it is stored, so that EOF differs from every byte.
  for (int ch; (ch = std::fgetc(f)) != EOF;) {
    if (ch != '\n') {
      line += static_cast<char>(ch);
    } else {
      // A line counts only once its newline is read; text after the last newline is dropped, so a
      // row written without one shows up as a missing line.
      lines.push_back(line);
      line.clear();
    }
  }
  std::fclose(f);
  return lines;
}

// getline yields no item after a final separator: "a,b," gives two items, not three. A caller that
// must see an empty last cell appends one more separator first.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> items;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, separator);)
    items.push_back(item);
  return items;
}

// Each ratio to the floor comes with its interval's bounds under a column
// of their own; the floor has none, and its cells are empty.
TEST(Exports, CsvGivesEachRatioItsIntervalBounds) {
  CaseResult floor = routed_case();
  floor.route = "floor";
  floor.turn_p50_ratio = floor.turn_p99_ratio = floor.turn_cpu_ratio = {};
  const auto lines = lines_written([&](std::FILE* f) {
    return write_csv(f, {floor, routed_case()});
  });
  // The header and one row for each of the two cases; ASSERT, since the lines below index up to 2.
  ASSERT_EQ(lines.size(), 3U);
  const auto header = split(lines[0], ',');
  // Looks a cell up by its column's name, so the test does not depend on column order. A row too
  // short gives "?" and an unknown column its own message, neither of which can pass for an empty
  // cell.
  const auto cell = [&](const std::string& line, const std::string& column) {
    const auto cells = split(line + ",", ',');
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (header[i] == column) return i < cells.size() ? cells[i] : "?";
    }
    return std::string("no column ") + column;
  };
  EXPECT_EQ(cell(lines[2], "profile"), "idle");
  EXPECT_EQ(cell(lines[2], "p50_vs_floor"), "1");
  EXPECT_EQ(cell(lines[2], "p50_vs_floor_low"), "0.9");
  EXPECT_EQ(cell(lines[2], "p50_vs_floor_high"), "1.2");
  EXPECT_EQ(cell(lines[2], "p99_vs_floor_low"), "2");
  EXPECT_EQ(cell(lines[2], "p99_vs_floor_high"), "3");
  EXPECT_EQ(cell(lines[2], "interval"), "min-max");
  EXPECT_EQ(cell(lines[1], "p50_vs_floor_low"), "");
  // An empty cell must still hold its place, or later columns would shift under the wrong header.
  EXPECT_EQ(split(lines[1] + ",", ',').size(), header.size());
}

// Numbers right-aligned, names left, as compare's export has them.
TEST(Exports, MarkdownRightAlignsNumbers) {
  const auto lines = lines_written(
      [&](std::FILE* f) { return write_markdown(f, {routed_case()}); });
  ASSERT_GE(lines.size(), 3U);
  const auto header = split(lines[0], '|');
  const auto alignment = split(lines[1], '|');
  ASSERT_EQ(header.size(), alignment.size());
  // Starts at 1 because item 0 is what stands before the row's opening bar.
  for (std::size_t i = 1; i < header.size(); ++i) {
    const std::string& name = header[i];
    const bool text = name == " run " || name == " profile " ||
                      name == " route " || name == " interval ";
    EXPECT_EQ(alignment[i], text ? ":---" : "---:") << name;
  }
}

// Figures not set here keep their defaults; a test sets those that apply to its row, such as
// cpu_us or storm_calls.
ScaleFigures scale_row(const char* scale_case, const char* route, int count,
                       double p99_us) {
  ScaleFigures r;
  r.scale_case = scale_case;
  r.route = route;
  r.count = count;
  r.period_ms = 1;
  r.due = 1000;
  r.delivered = 999;
  r.p50_us = 5;
  r.p99_us = p99_us;
  r.max_us = 90;
  return r;
}

// Writes a scale run's JSON to a file named name and returns its path.
std::string scale_file(const std::string& name,
                       const std::vector<ScaleFigures>& rows) {
  std::string path = testing::TempDir() + name;
  std::FILE* f = std::fopen(path.c_str(), "w");
  EXPECT_NE(f, nullptr);
  EXPECT_TRUE(print_scale_json(f, rows, judge_scale(rows), 1, {1000},
                               describe_tool_and_host()));
  // Closing flushes what is still buffered, so a late write error shows here and the file is
  // complete before it is read back.
  EXPECT_EQ(std::fclose(f), 0);
  return path;
}

// Two scale results compare as two runs do, row by row: a figure that
// does not apply to a row is left out of its JSON and of the comparison.
TEST(CompareScale, ReadsTwoScaleResults) {
  ScaleFigures callbacks = scale_row("callbacks", "callback", 1000, 40);
  callbacks.cpu_us = 1.0;
  callbacks.setup_ms = 2.0;
  ScaleFigures storm = scale_row("storm", "during", 1000, 60);
  storm.storm_calls = 10;
  storm.storm_call_us = 0.5;
  ScaleFigures slower_storm = storm;
  slower_storm.p99_us = 120;
  const std::string before_path =
      scale_file("scale_before.json", {callbacks, storm});
  const std::string after_path = scale_file(
      "scale_after.json",
      {callbacks, slower_storm, scale_row("events", "event", 1000, 30)});

  std::ifstream written(before_path);
  const auto doc = nlohmann::json::parse(written);
  EXPECT_EQ(doc.at("tool").at("name"), "tick_bench");
  EXPECT_FALSE(doc.at("scale").at(1).contains("cpu_us_per_delivery"));
  EXPECT_FALSE(doc.at("scale").at(0).contains("storm_calls"));
  // The storm's p99 over that of the callbacks row with the same count: 60 / 40 = 1.5.
  EXPECT_EQ(
      doc.at("targets").at("storm_1000_p99_during_vs_before").at("measured"),
      1.5);

  std::string error;
  const auto before = read_result(before_path, error);
  ASSERT_TRUE(before) << error;
  const auto after = read_result(after_path, error);
  ASSERT_TRUE(after) << error;
  EXPECT_TRUE(before->scale);
  const Comparison c = compare_results(*before, *after);
  // A row's name is case/route/count. The pointer leads into c.rows, so it holds while c lives;
  // null means the figure was not compared.
  const auto row = [&](const std::string& name, const std::string& figure) {
    for (const auto& r : c.rows) {
      if (r.case_name == name && r.figure == figure) return &r;
    }
    return static_cast<const FigureChange*>(nullptr);
  };
  // ASSERT, because the next line dereferences the pointer. The p99 went from 60 to 120 us, hence
  // the ratio of 2.
  ASSERT_NE(row("storm/during/1000", "p99 us"), nullptr);
  EXPECT_EQ(row("storm/during/1000", "p99 us")->ratio, 2.0);
  EXPECT_NE(row("callbacks/callback/1000", "setup ms"), nullptr);
  EXPECT_EQ(row("storm/during/1000", "cpu us"), nullptr);
  EXPECT_EQ(row("storm/during/1000", "storm call us")->after, 0.5);
  // The events row is in the second file alone, so it is listed by name and has no ratio.
  EXPECT_EQ(c.only_after, std::vector<std::string>{"events/event/1000"});
  EXPECT_TRUE(c.only_before.empty());
}

}  // namespace
