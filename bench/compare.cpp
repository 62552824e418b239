/*
 * Compares two saved benchmark results and tells which figures moved. run_compare drives it:
 * read_result loads and checks each file, compare_results pairs their cases or scale rows and
 * fills a Comparison, and the printers turn that into a table, JSON or Markdown without judging
 * anything again. A verdict comes only from per-turn values, by whether the intervals of the two
 * runs overlap; other figures are shown without one. Both files must be of the same kind, either
 * cases or scale rows, which run_compare checks before comparing. Failures to read a file travel
 * as a message in error, while a regression shows in the exit code only on request.
 */
#include "compare.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "exports.h"
#include "output_file.h"
#include "report.h"
#include "results_json.h"

using nlohmann::json;

namespace {

// The oldest schema compare reads: 3 differs from the newest in a case's
// "condition", now its "profile", and in its bins, indices of another
// layout, which compare does not need.
constexpr int kOldestSchema = 3;

std::string number(double value) { return number_text(value, 3); }

// A figure where lower is better, and the words for its two directions.
struct Figure {
  // The two words are read only by judge_change, so figures that go straight to add_row leave them
  // empty.
  const char* name;
  const char* better;
  const char* worse;
};

// The change of a figure that has intervals in both runs.
void judge_change(FigureChange& row, const Figure& f) {
  // Expects both intervals to be filled in already; add_turns_row does so just before the call.
  row.has_interval = true;
  // Strict on both sides, so intervals that merely touch count as overlapping. Against a before of
  // 1.10 to 1.20, an after of 1.00 to 1.09 is better, but 1.00 to 1.10 is unchanged, even though
  // its median may be lower.
  if (row.after_interval.high < row.before_interval.low) {
    row.change = f.better;
  } else if (row.after_interval.low > row.before_interval.high) {
    row.change = f.worse;
    // This flag is what run_compare looks for; a row made by add_row alone never gets here, so it
    // cannot fail a run however far it moved.
    row.regression = true;
  } else {
    row.change = "unchanged";
  }
}

// Appends a row without a verdict; add_turns_row then upgrades the row it has just added.
void add_row(Comparison& out, const std::string& name, const Figure& f,
             double before, double after) {
  FigureChange row;
  row.case_name = name;
  row.figure = f.name;
  row.before = before;
  row.after = after;
  // 0 is only a placeholder when before is 0: the printers test before again and show "-" or null
  // instead of this ratio.
  row.ratio = before != 0 ? after / before : 0;
  row.change = "no interval";
  out.rows.push_back(row);
}

// A figure from its per-turn values: their medians, judged by their
// intervals. Nothing when a run has no turns of it.
void add_turns_row(Comparison& out, const std::string& name, const Figure& f,
                   const std::vector<double>& before,
                   const std::vector<double>& after) {
  // An empty side gives no row at all, so the ratio rows are absent for a case that has no
  // per-turn ratios, such as the floor itself.
  if (before.empty() || after.empty()) return;
  const RatioSummary b = summarize(before), a = summarize(after);
  add_row(out, name, f, b.median, a.median);
  // Refers to the row add_row has just pushed; it holds only until the next push into out.rows,
  // which may move the rows.
  FigureChange& row = out.rows.back();
  row.before_interval = b;
  row.after_interval = a;
  judge_change(row, f);
}

// Takes two results of the same case, as paired by same_case; the name comes from the before side
// and serves both.
void compare_case(Comparison& out, const CaseResult& b, const CaseResult& a) {
  const std::string name = column_name(b);
  add_turns_row(out, name, {"p50 vs floor", "faster", "slower"},
                b.turn_p50_ratio, a.turn_p50_ratio);
  add_turns_row(out, name, {"p99 vs floor", "faster", "slower"},
                b.turn_p99_ratio, a.turn_p99_ratio);
  add_turns_row(out, name, {"cpu vs floor", "cheaper", "costlier"},
                b.turn_cpu_ratio, a.turn_cpu_ratio);
  // In microseconds, judged by the turns where both runs kept them; the
  // whole run's figure, without a verdict, where one did not.
  const auto add_us = [&](const Figure& f, double before, double after,
                          const std::vector<double>& before_turns,
                          const std::vector<double>& after_turns) {
    // One empty side is enough to fall back: a median of turns set against a whole run's
    // percentile would compare two different figures.
    if (before_turns.empty() || after_turns.empty()) {
      add_row(out, name, f, before, after);
    } else {
      add_turns_row(out, name, f, before_turns, after_turns);
    }
  };
  add_us({"p50 us", "faster", "slower"}, b.p50_us, a.p50_us, b.turn_p50_us,
         a.turn_p50_us);
  add_us({"p99 us", "faster", "slower"}, b.p99_us, a.p99_us, b.turn_p99_us,
         a.turn_p99_us);
  add_row(out, name, {"max us", "", ""}, b.max_us, a.max_us);
  // A negative CPU figure means not measured, so the row needs a real value on both sides.
  if (b.cpu_us_per_delivery >= 0 && a.cpu_us_per_delivery >= 0) {
    add_row(out, name, {"cpu us", "", ""}, b.cpu_us_per_delivery,
            a.cpu_us_per_delivery);
  }
  if (b.route != "cyclictest") {
    add_row(out, name, {"merged", "", ""}, static_cast<double>(b.merged()),
            static_cast<double>(a.merged()));
  }
}

// Both the name shown and the key rows are matched by, so a change of this format changes the
// matching too. The same case and route at counts 10 and 100 are two separate rows.
std::string scale_name(const ScaleFigures& r) {
  return r.scale_case + "/" + r.route + "/" + std::to_string(r.count);
}

// A scale row's figures: single windows, so none has an interval.
void compare_scale_row(Comparison& out, const ScaleFigures& b,
                       const ScaleFigures& a) {
  const std::string name = scale_name(b);
  add_row(out, name, {"p50 us", "", ""}, b.p50_us, a.p50_us);
  add_row(out, name, {"p99 us", "", ""}, b.p99_us, a.p99_us);
  add_row(out, name, {"max us", "", ""}, b.max_us, a.max_us);
  // A negative value on either side drops the row, here and for the setup time.
  if (b.cpu_us >= 0 && a.cpu_us >= 0)
    add_row(out, name, {"cpu us", "", ""}, b.cpu_us, a.cpu_us);
  if (b.setup_ms >= 0 && a.setup_ms >= 0)
    add_row(out, name, {"setup ms", "", ""}, b.setup_ms, a.setup_ms);
  add_row(out, name, {"lost", "", ""}, static_cast<double>(b.lost()),
          static_cast<double>(a.lost()));
  // A time per call means something only where calls were made, so both runs must have some.
  if (b.storm_calls > 0 && a.storm_calls > 0)
    add_row(out, name, {"storm call us", "", ""}, b.storm_call_us,
            a.storm_call_us);
}

// The rows of both scale runs, matched by case, route and count.
void compare_scale(Comparison& out, const ResultFile& before,
                   const ResultFile& after) {
  // Returns the first row of that name, or null. The pointer leads into the vector passed in,
  // which must outlive its use and not grow meanwhile.
  const auto find = [](const std::vector<ScaleFigures>& rows,
                       const ScaleFigures& r) -> const ScaleFigures* {
    for (const auto& other : rows) {
      if (scale_name(other) == scale_name(r)) return &other;
    }
    return nullptr;
  };
  // Rows come out in the order of the before file; the second loop only collects names that this
  // one cannot meet.
  for (const auto& b : before.scale_rows) {
    if (const ScaleFigures* a = find(after.scale_rows, b)) {
      compare_scale_row(out, b, *a);
    } else {
      out.only_before.push_back(scale_name(b));
    }
  }
  for (const auto& a : after.scale_rows) {
    if (find(before.scale_rows, a) == nullptr)
      out.only_after.push_back(scale_name(a));
  }
}

// All three fields must agree, so a real-time run is never set against an ordinary one. Returns a
// pointer into cases, or null when nothing matches.
const CaseResult* same_case(const std::vector<CaseResult>& cases,
                            const CaseResult& c) {
  for (const auto& other : cases) {
    if (other.route == c.route && other.condition == c.condition &&
        other.realtime == c.realtime)
      return &other;
  }
  return nullptr;
}

std::string value_text(double value, bool has_interval, const RatioSummary& r) {
  std::string text = number(value);
  if (!has_interval) return text;
  // The interval follows the value as "(low-high)"; "min-max" is added inside the brackets when
  // the turns were too few for a 95% interval.
  text += " (" + number(r.low) + "-" + number(r.high);
  if (r.whole_range) text += " min-max";
  return text + ")";
}

bool print_table(const Comparison& c, const ResultFile& before,
                 const ResultFile& after) {
  std::printf("before: %s (commit %s, %s)\nafter:  %s (commit %s, %s)\n\n",
              before.path.c_str(), before.commit.c_str(),
              before.start_time.c_str(), after.path.c_str(),
              after.commit.c_str(), after.start_time.c_str());
  std::printf("%-26s %-13s %-28s %-28s %7s  %s\n", "case", "figure", "before",
              "after", "ratio", "change");
  for (const auto& r : c.rows) {
    // Tests before, not the ratio: a ratio of 0 is a real result when after is 0.
    const std::string ratio = r.before != 0 ? number(r.ratio) + "x" : "-";
    std::printf("%-26s %-13s %-28s %-28s %7s  %s\n", r.case_name.c_str(),
                r.figure.c_str(),
                value_text(r.before, r.has_interval, r.before_interval).c_str(),
                value_text(r.after, r.has_interval, r.after_interval).c_str(),
                ratio.c_str(), r.change.c_str());
  }
  std::printf(
      "\n(ratio: after / before. A figure with an interval is the median of "
      "its per-turn values\n (ratios to the floor, or microseconds), with "
      "their 95%% interval or their min-max where\n the turns were too few; it "
      "moved only when the two intervals do not overlap, and is\n otherwise "
      "unchanged.)\n");
  // Unpaired cases are only listed; they make no row and so do not count as a regression.
  for (const auto& name : c.only_before)
    std::printf("only in before: %s\n", name.c_str());
  for (const auto& name : c.only_after)
    std::printf("only in after: %s\n", name.c_str());
  // stdout is buffered, so a full disk or closed pipe may show only at the flush; ferror also
  // catches a failure in an earlier printf.
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

// The same rows as a Markdown table, for a README or a review.
bool write_markdown(std::FILE* out, const Comparison& c,
                    const ResultFile& before, const ResultFile& after) {
  // The column heads carry the commits, not the paths, so the table still tells the runs apart
  // when pasted elsewhere.
  std::fprintf(out,
               "| case | figure | before (%s) | after (%s) | ratio | change "
               "|\n|:---|:---|---:|---:|---:|:---|\n",
               before.commit.c_str(), after.commit.c_str());
  for (const auto& r : c.rows) {
    const std::string ratio = r.before != 0 ? number(r.ratio) + "x" : "-";
    std::fprintf(
        out, "| %s | %s | %s | %s | %s | %s |\n", r.case_name.c_str(),
        r.figure.c_str(),
        value_text(r.before, r.has_interval, r.before_interval).c_str(),
        value_text(r.after, r.has_interval, r.after_interval).c_str(),
        ratio.c_str(), r.change.c_str());
  }
  return !std::ferror(out);
}

// "interval" says how to read low and high: as a 95% interval or as the plain extremes of the
// turns.
json interval_json(const RatioSummary& r) {
  return {{"low", r.low},
          {"high", r.high},
          {"interval", interval_kind(r)},
          {"turns", r.turns}};
}

bool print_json(const Comparison& c, const ResultFile& before,
                const ResultFile& after) {
  json rows = json::array();
  for (const auto& r : c.rows) {
    // A default-made json value is null, which marks a ratio that does not exist because before
    // was 0.
    json row = {{"case", r.case_name},
                {"figure", r.figure},
                {"before", r.before},
                {"after", r.after},
                {"ratio", r.before != 0 ? json(r.ratio) : json()},
                {"change", r.change},
                {"regression", r.regression}};
    // The interval keys are left out of rows without one, so a reader must test for them.
    if (r.has_interval) {
      row["before_interval"] = interval_json(r.before_interval);
      row["after_interval"] = interval_json(r.after_interval);
    }
    rows.push_back(row);
  }
  const json doc = {{"before", before.path},
                    {"after", after.path},
                    {"figures", rows},
                    {"only_before", c.only_before},
                    {"only_after", c.only_after}};
  const std::string text = doc.dump(2) + "\n";
  // The order matters: the write must be complete before the flush can vouch for it. A short
  // count, a failed flush or an earlier stream error each give false.
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
         std::fflush(stdout) == 0 && !std::ferror(stdout);
}

// A case's name as far as its fields can be read, for a message.
std::string case_label(const json& c, std::size_t index) {
  // Counted from 1 for the reader: index 2 becomes "case 3".
  std::string label = "case " + std::to_string(index + 1);
  try {
    // value() throws when c is not an object or a field has another type. The whole right side is
    // built before anything is appended, so a throw leaves the label as the bare number.
    label += " (" + run_label(c.value("realtime", false)) + "/" +
             c.value("profile", c.value("condition", std::string("?"))) + "/" +
             c.value("route", std::string("?")) + ")";
  } catch (const json::exception&) {
    // A name field of the wrong type: the number alone.
  }
  return label;
}

// Every case of a result of the given schema. False, with a message naming
// the file and the case, when one lacks a field or has one of a wrong type.
bool read_cases(const json& list, int schema, const std::string& path,
                std::vector<CaseResult>& cases, std::string& error) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    // A copy, so the renaming below does not alter the parsed document.
    json c = list.at(i);
    // Brings an old case into the newest shape, so one conversion serves every schema. Anything
    // but an object is passed over here, because indexing it would throw outside the try below and
    // the message would lose the case's label.
    if (schema == 3 && c.is_object()) {
      if (c.contains("condition")) {
        c["profile"] = c["condition"];
        c.erase("condition");
      }
      c["bins"] = json::array();
    }
    try {
      cases.push_back(c.get<CaseResult>());
    } catch (const json::exception& e) {
      // Cases read before this one stay in the vector; read_result drops the whole result on
      // false.
      error = path + ": " + case_label(c, i) +
              " is not a case compare can read: " + e.what();
      return false;
    }
  }
  return true;
}

}  // namespace

// Returns a result only after the file has opened, parsed, named its tool and shown a schema in
// range, in that order, so the message fits the first thing wrong. On failure error is set and
// nothing is returned; on success error is left as it was.
std::optional<ResultFile> read_result(const std::string& path,
                                      std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream text;
  // An empty file leaves the text empty, which the parser then rejects as not JSON.
  text << in.rdbuf();
  json doc;
  try {
    doc = json::parse(text.str());
  } catch (const json::parse_error& e) {
    error = path + " is not JSON: " + e.what();
    return std::nullopt;
  }
  ResultFile result;
  result.path = path;
  // Any part of a foreign or damaged file may have another type than a
  // result's: every read below may throw, and each says what is wrong.
  try {
    // Each test guards the next: contains and the lookup of "tool" come only after doc is known to
    // be an object, and value only after "tool" is. A name that is not a string throws and ends in
    // the catch below.
    const bool ours = doc.is_object() && doc.contains("tool") &&
                      doc["tool"].is_object() &&
                      doc["tool"].value("name", "") == "tick_bench" &&
                      (doc.contains("cases") || doc.contains("scale"));
    if (!ours) {
      error = path +
              " is not a tick_bench result (it has no tool.name "
              "\"tick_bench\" and no cases or scale rows)";
      return std::nullopt;
    }
    // A missing version reads as 0, which is below the oldest schema and so is refused.
    const int schema = doc.value("schema_version", 0);
    if (schema < kOldestSchema || schema > kResultSchema) {
      error = path + " is a tick_bench result of schema " +
              std::to_string(schema) + "; compare reads schemas " +
              std::to_string(kOldestSchema) + " to " +
              std::to_string(kResultSchema) + " (run tick_bench --json again)";
      return std::nullopt;
    }
    result.commit = doc["tool"].value("commit", "unknown");
    result.start_time = doc.value("start_time", "unknown");
    // "cases" decides the kind: a file holding both lists is read as a run's, and its scale rows
    // are ignored.
    result.scale = !doc.contains("cases");
    if (result.scale) {
      for (const auto& r : doc.at("scale"))
        result.scale_rows.push_back(r.get<ScaleFigures>());
    } else if (!read_cases(doc.at("cases"), schema, path, result.cases,
                           error)) {
      // read_cases has already put the more exact message, with the case's label, into error.
      return std::nullopt;
    }
  } catch (const std::exception& e) {
    error = path + " is not a tick_bench result compare can read: " + e.what();
    return std::nullopt;
  }
  return result;
}

Comparison compare_results(const ResultFile& before, const ResultFile& after) {
  // Checked only in builds with assertions; callers must make sure of it themselves, as
  // run_compare does.
  assert(before.scale == after.scale);
  Comparison out;
  if (before.scale) {
    compare_scale(out, before, after);
    return out;
  }
  for (const auto& b : before.cases) {
    if (const CaseResult* a = same_case(after.cases, b)) {
      compare_case(out, b, *a);
    } else {
      out.only_before.push_back(column_name(b));
    }
  }
  // The loop above walks only the before cases, so those new in after need a pass of their own.
  for (const auto& a : after.cases) {
    if (same_case(before.cases, a) == nullptr)
      out.only_after.push_back(column_name(a));
  }
  return out;
}

int run_compare(const CompareOptions& o) {
  std::string error;
  const auto before = read_result(o.before, error);
  // The second file is read only when the first was, so error still holds the first failure, and a
  // value in after implies one in before.
  const auto after = before ? read_result(o.after, error) : std::nullopt;
  if (after && before->scale != after->scale) {
    error = o.before + " is " + (before->scale ? "a scale run's" : "a run's") +
            " result and " + o.after + " " +
            (after->scale ? "a scale run's" : "a run's") +
            ": compare reads two of a kind";
  }
  // Two files of different kinds both have values here; only the non-empty error stops them.
  if (!after || !error.empty()) {
    std::fprintf(stderr, "tick_bench compare: %s\n", error.c_str());
    return kExitUsage;
  }
  std::FILE* markdown = nullptr;
  // Opened before anything is compared or printed, so a path that cannot be written fails without
  // half the output already shown.
  if (!open_output(o.export_markdown, markdown)) return kExitOutputFailed;
  const Comparison c = compare_results(*before, *after);
  bool written =
      o.json ? print_json(c, *before, *after) : print_table(c, *before, *after);
  if (!written)
    std::fprintf(stderr, "tick_bench compare: cannot write the comparison\n");
  // finish_output stands left of the && so that it runs even when the printing failed; the other
  // way round, the opened file would be left unfinished.
  written = finish_output(markdown, o.export_markdown,
                          [&](std::FILE* f) {
                            return write_markdown(f, c, *before, *after);
                          }) &&
            written;
  // Failed output outranks a regression: the caller gets kExitOutputFailed even if a figure got
  // worse.
  if (!written) return kExitOutputFailed;
  bool regressed = false;
  for (const auto& r : c.rows) regressed = regressed || r.regression;
  // Without fail_on_regression a worse figure is only reported, and the exit code is that of an
  // ordinary run.
  return o.fail_on_regression && regressed ? kExitRegression : kExitRan;
}
