/*
 * Satisfies the tracing interface where no trace can be taken: open() refuses with a reason for
 * the user, and the remaining operations fail, return empty values or do nothing.
 */
#include "trace_session.h"

// The split reads the Linux kernel's trace events: Windows has none of them.
struct TraceSession::State {};

TraceSession::TraceSession() : state_(std::make_unique<State>()) {}

// Defined here, where State is complete, as unique_ptr's deleter requires.
TraceSession::~TraceSession() = default;

bool TraceSession::open(const std::vector<int>&, std::string& error) {
  error =
      "--explain is not available on Windows: it reads the Linux "
      "kernel's trace events";
  return false;
}

bool TraceSession::enable() { return false; }

bool TraceSession::disable() { return false; }

// Sets lost even on failure, so the caller reads a defined count.
bool TraceSession::drain(std::vector<TraceEvent>&, std::uint64_t& lost) {
  lost = 0;
  return false;
}

void TraceSession::close() {}

std::string TraceSession::name() const { return ""; }

std::string TraceSession::policy_of(int, int) { return ""; }

void TraceSession::give_back_memory() {}
