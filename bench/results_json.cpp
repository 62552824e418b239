/*
 * Builds the JSON result document, and carries cases and tool runs from a child to its parent as
 * single-line records. Cases go through each_field in both directions, so to_json and from_json
 * share one set of names, while encode and decode settle the form of each value. Derived figures
 * are added by case_document, which result_document uses and the child's lines do not.
 * read_child_lines drops a record it cannot convert and goes on with the next.
 */
#include "results_json.h"

#include <cstdint>

#include "explain_report.h"

using nlohmann::json;

namespace {

// Every field of a case, each named once for both directions; R is
// CaseResult or const CaseResult.
template <typename R, typename F>
void each_field(R& r, F&& field) {
  field("route", r.route);
  field("profile", r.condition);
  field("realtime", r.realtime);
  field("due", r.due);
  field("delivered", r.delivered);
  field("p50_us", r.p50_us);
  field("p90_us", r.p90_us);
  field("p99_us", r.p99_us);
  field("p999_us", r.p999_us);
  field("max_us", r.max_us);
  field("early", r.early);
  field("overflows", r.overflows);
  field("cpu_us_per_delivery", r.cpu_us_per_delivery);
  field("drift", r.drift);
  field("worst_drift", r.worst_drift);
  field("thread", r.thread_sched);
  field("bins", r.bins);
  field("start_pinned", r.start_pinned);
  field("repeated_turns", r.repeated_turns);
  field("turn_p50_ratio", r.turn_p50_ratio);
  field("turn_p99_ratio", r.turn_p99_ratio);
  field("turn_cpu_ratio", r.turn_cpu_ratio);
  field("turn_p50_us", r.turn_p50_us);
  field("turn_p99_us", r.turn_p99_us);
  field("latency_request", r.latency_request);
}

// The histogram's bins travel as [lower edge in ns, count] pairs of the
// bins in use: a reader needs no knowledge of the bins' widths.
json encode(const std::vector<std::uint64_t>& bins) {
  // Starting from an array keeps an empty histogram as [] and not null. Counts of 0, 0 and 5 give
  // one pair, [lower edge of bin 2, 5]. Trailing empty bins are not sent, so the decoded vector
  // may be shorter.
  json pairs = json::array();
  for (std::size_t b = 0; b < bins.size(); ++b) {
    if (bins[b] != 0)
      pairs.push_back({LatencyHistogram::lower_edge_ns(b), bins[b]});
  }
  return pairs;
}
// A field that is exactly a vector of std::uint64_t takes the overload above, since a non-template
// wins an equal match.
template <typename T>
json encode(const T& value) {
  return value;
}

void decode(const json& j, std::vector<std::uint64_t>& bins) {
  bins.clear();
  for (const auto& pair : j) {
    const auto ns = pair.at(0).get<long long>();
    const std::size_t b =
        LatencyHistogram::bin_of(std::chrono::nanoseconds(ns));
    // The edge must map back to the bin it starts, or counts taken with other bin widths would
    // land in the wrong place. The range test comes first, so lower_edge_ns is asked only about
    // bins below kBins.
    if (b >= LatencyHistogram::kBins ||
        LatencyHistogram::lower_edge_ns(b) != ns)
      throw std::out_of_range("no bin starts at " + std::to_string(ns) + " ns");
    // Growing on demand lets pairs come in any order: a first pair for bin 2 gives three bins, the
    // first two at zero. A second pair for one bin replaces its count.
    if (bins.size() <= b) bins.resize(b + 1);
    bins[b] = pair.at(1).get<std::uint64_t>();
  }
}
template <typename T>
void decode(const json& j, T& value) {
  j.get_to(value);
}

json interval_json(const std::vector<double>& turns) {
  const RatioSummary s = summarize(turns);
  return {{"median", s.median},
          {"low", s.low},
          {"high", s.high},
          {"interval", interval_kind(s)},
          {"turns", s.turns}};
}

json case_document(const CaseResult& c) {
  json j = c;
  // cyclictest reports no count of its own: due less its histogram would
  // read as merges it never had.
  j["merged"] = c.route == "cyclictest" ? json() : json(c.merged());
  // The p50 ratios alone decide whether all three summaries are written.
  if (!c.turn_p50_ratio.empty()) {
    j["vs_floor"] = {{"p50", interval_json(c.turn_p50_ratio)},
                     {"p99", interval_json(c.turn_p99_ratio)},
                     {"cpu", interval_json(c.turn_cpu_ratio)}};
  }
  return j;
}

json tool_runs(const std::vector<ToolRun>& runs) {
  json list = json::array();
  for (const auto& r : runs)
    list.push_back({{"run", r.run},
                    {"profile", r.profile},
                    {"command", r.command},
                    {"ran", r.ran}});
  return list;
}

ToolRun tool_run(const json& j) {
  return {j.at("run").get<std::string>(), j.at("profile").get<std::string>(),
          j.at("command").get<std::string>(), j.at("ran").get<bool>()};
}

json run_document(const RunInfo& info) {
  json doc = provenance_document(info);
  // update replaces whole top-level keys, so a key added here must differ from those of
  // provenance_document.
  doc.update(json{
      {"interrupted", info.interrupted},
      {"options",
       {{"seconds_per_case", info.seconds},
        {"profiles", info.profiles},
        {"routes", info.routes},
        {"realtime_run", info.runs_realtime},
        {"no_rt_run", info.runs_no_rt},
        {"histogram", info.histogram},
        {"check", info.check}}},
      {"realtime_allowed", info.realtime_allowed},
      {"loads", tool_runs(info.loads)},
      {"cyclictest", tool_runs(info.cyclictest)},
      {"memory_kib",
       {{"baseline", info.baseline_kib}, {"peak", info.peak_kib}}},
  });
  return doc;
}

}  // namespace

json provenance_document(const RunInfo& info) {
  return {
      {"schema_version", kResultSchema},
      {"tool",
       {{"name", "tick_bench"},
        {"version", info.tool_version},
        {"commit", info.commit},
        {"compiler", info.compiler},
        {"build_type", info.build_type}}},
      {"host",
       {{"name", info.host},
        {"kernel", info.kernel},
        {"kernel_version", info.kernel_version},
        {"preemption", info.preemption},
        {"cpu_model", info.cpu_model},
        {"cpu_count", info.cpu_count},
        {"cpus_allowed", info.cpus},
        {"cpus_allowed_list", cpu_list(info.cpus)}}},
      {"start_time", info.start_time},
      {"end_time", info.end_time},
      {"duration_s", info.duration_s},
      {"command_line", info.command_line},
  };
}

void to_json(json& j, const CaseResult& r) {
  j = json::object();
  each_field(r, [&j](const char* name, const auto& value) {
    j[name] = encode(value);
  });
}

void from_json(const json& j, CaseResult& r) {
  // Keys outside each_field are ignored. A throw midway leaves the earlier fields overwritten, so
  // r is complete only after a normal return.
  each_field(
      r, [&j](const char* name, auto& value) { decode(j.at(name), value); });
}

json result_document(const std::vector<CaseResult>& cases,
                     const std::vector<Target>& targets, const RunInfo& info) {
  json doc = run_document(info);
  if (info.explain.ran) doc["explain"] = explain_json(info.explain);
  json& list = doc["cases"] = json::array();
  for (const auto& c : cases) list.push_back(case_document(c));
  // Keyed by name: a repeated name keeps only the last target.
  json& bounds = doc["targets"] = json::object();
  for (const auto& t : targets) {
    json& target =
        bounds[t.name] = {{"measured", t.measured},
                          {"unit", t.measured_as},
                          {"bound", t.bounded ? json(t.bound) : json()},
                          {"met", t.met}};
    // A median of per-turn ratios carries its 95% interval.
    if (t.low95 != t.high95) {
      target["low95"] = t.low95;
      target["high95"] = t.high95;
    }
  }
  return doc;
}

bool print_json(std::FILE* out, const std::vector<CaseResult>& cases,
                const std::vector<Target>& targets, const RunInfo& info) {
  // The text is complete before the first byte goes out, so a string that is not valid UTF-8
  // throws with nothing written. Nothing here flushes the stream, so a late write error can still
  // show at the caller's flush.
  const std::string text = result_document(cases, targets, info).dump(2) + "\n";
  return std::fwrite(text.data(), 1, text.size(), out) == text.size() &&
         !std::ferror(out);
}

std::string case_line(const CaseResult& result) {
  // Without an indent, dump puts no line breaks between values and escapes those inside strings,
  // so a record stays on one line.
  return json{{"case", result}}.dump();
}

std::string load_line(const ToolRun& load) {
  return json{{"load", tool_runs({load})[0]}}.dump();
}

std::string cyclictest_line(const ToolRun& run) {
  return json{{"cyclictest", tool_runs({run})[0]}}.dump();
}

ChildReport read_child_lines(const std::vector<std::string>& lines) {
  ChildReport report;
  for (const auto& line : lines) {
    // With exceptions off, text that is not JSON gives a discarded value, which is not an object.
    const json j = json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    // Each entry is converted before push_back, so a failure adds no partial one. Catching
    // std::exception covers the library's errors and the std::out_of_range from decode.
    try {
      if (j.contains("case"))
        report.cases.push_back(j["case"].get<CaseResult>());
      if (j.contains("load")) report.loads.push_back(tool_run(j["load"]));
      if (j.contains("cyclictest"))
        report.cyclictest.push_back(tool_run(j["cyclictest"]));
    } catch (const std::exception&) {
      continue;  // a line torn by the child's end
    }
  }
  return report;
}
