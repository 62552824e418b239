// The kernel's trace of the benchmark's cases, in a trace buffer of its own
// (Linux: a tracefs instance named tick_bench-PID, its clock CLOCK_MONOTONIC,
// the system's main buffer never touched). Windows has none: open() fails.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "explain.h"

class TraceSession {
 public:
  TraceSession();
  ~TraceSession();  // removes the instance
  TraceSession(const TraceSession&) = delete;
  TraceSession& operator=(const TraceSession&) = delete;

  // Mounts tracefs where it is not mounted, removes the instances runs that
  // were killed left behind, makes this run's own on the CPUs given, with
  // the events chosen but not yet enabled. False with one line in error
  // saying what is missing (root, tracefs) or what failed. Does not block.
  bool open(const std::vector<int>& cpus, std::string& error);

  // Enables the events (tracing) or disables them; false when tracefs
  // refused. Blocks for the kernel's update, a few ms.
  bool enable();
  bool disable();

  // Reads and empties the buffers: the events in time order, appended to
  // out; lost counts events the kernel dropped. False when reading failed.
  bool drain(std::vector<TraceEvent>& out, std::uint64_t& lost);

  // Removes the instance now; later calls do nothing. Does not block.
  void close();

  // Gives the memory a drained trace held back to the system (Linux: the
  // allocator keeps large freed blocks otherwise). Does not block.
  static void give_back_memory();

  // The instance's name, as it appears under instances/.
  std::string name() const;

  // The policy of a task that ran, asked of the system while it lives
  // (SCHED_FIFO, SCHED_OTHER, ...), else what its kernel priority says.
  static std::string policy_of(int pid, int prio);

  struct State;  // the platform's own

 private:
  std::unique_ptr<State> state_;
};
