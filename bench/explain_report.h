// --explain's findings for people and programs: the split per route beside
// its lateness, the late ticks with what held them up, the targets on our
// own code, as a table, JSON and Markdown.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "explain.h"
#include "report.h"

// The targets on our code alone: each route's switch-in-to-record p50 less
// the floor's over the case, and its p99 less the floor's turn by turn (the
// median over the turns; pooled where they share none). Bounded on the
// idle case only.
std::vector<Target> explain_targets(const ExplainRun& run);

// Whether a case's stages add up: every delivery in the trace, its stages
// summing to its lateness (one clock: exactly, none clamped); and the p50
// of the split deliveries' sums against the p50 of every delivery the route
// recorded in the traced turns, within kAddsUpUs (the deliveries the trace
// missed would move it). The stage p50s' own sum is shown beside, not
// judged: medians of parts need not add up to the median of their sum.
inline constexpr double kAddsUpUs = 0.5;
bool stages_add_up(const RouteExplain& route);
bool p50s_add_up(const RouteExplain& route);

// Each writes everything or returns false (the stream's error is kept).
// The table names the worst `worst` late ticks of each case.
bool print_explain(std::FILE* out, const ExplainRun& run, std::size_t worst);
bool write_explain_markdown(std::FILE* out, const ExplainRun& run);

// The findings as the result document's "explain" member: every late tick.
nlohmann::json explain_json(const ExplainRun& run);
