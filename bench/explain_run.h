// --explain's part of a run: traces every other turn of each case, splits
// each route's deliveries by the trace, and keeps the untraced turns'
// lateness for the cost of tracing.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "cyclictest_wakes.h"
#include "explain.h"
#include "trace_session.h"

class Explainer {
 public:
  // The routes by their turn's index (floor, callback, ...), in the order
  // main's turns number them; above_us as --explain-above gave it.
  Explainer(std::vector<std::string> route_names, double above_us);

  // Opens the trace on the CPUs given; false with one line in error.
  bool open(const std::vector<int>& cpus, std::string& error);

  // Before a turn: whether it is traced (every other one), enabling the
  // events for it. Blocks for the kernel's update.
  bool begin_turn(long turn);
  // The log that route `which` records its deliveries in this turn.
  DeliveryLog* log(std::size_t which);
  // cyclictest's wakes in this turn, as route `which`: split at the turn's
  // end against the sleeps its thread armed. Consumes wakes.
  void note_witness(std::size_t which, CyclictestWakes wakes);
  // After a turn: reads the trace and splits each route's deliveries of
  // it under the case (condition, realtime).
  void end_turn(const std::string& condition, bool realtime);

  // Everything found; the instance is removed first.
  ExplainRun finish();

  // Keeps the first traced turn's first `deliveries` of each route, and the
  // events around them, for a test's fixture at path. False when it could
  // not be written.
  void record_to(std::string path) { record_path_ = std::move(path); }
  bool recorded() const { return record_written_; }

 private:
  RouteExplain& route(std::size_t which, const std::string& condition,
                      bool realtime);
  std::uint64_t log_witness();

  std::vector<std::string> names_;
  double above_us_;
  TraceSession session_;
  bool traced_ = false;
  long turn_ = 0;  // the turn begun last
  std::vector<std::unique_ptr<DeliveryLog>> logs_;
  std::size_t witness_ = static_cast<std::size_t>(-1);  // none this turn
  CyclictestWakes witness_wakes_;
  std::vector<RouteExplain> routes_;
  std::vector<TraceEvent> events_;
  std::string record_path_;
  bool record_written_ = false;
  void record_turn();
};
