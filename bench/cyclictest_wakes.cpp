/*
 * Pairs timer arms with printed latenesses by position alone, so a count mismatch discards every
 * pair.
 */
#include "cyclictest_wakes.h"

std::vector<Delivery> cyclictest_deliveries(
    const std::vector<TraceEvent>& events, const CyclictestWakes& wakes) {
  std::vector<Delivery> out;
  if (wakes.tid == 0) return out;
  out.reserve(wakes.latency_ns.size());
  for (const TraceEvent& e : events) {
    if (e.kind != TraceKind::kTimerStart || e.pid != wakes.tid) continue;
    // Keeps the index below in range: with 3 latenesses, a fourth arm returns here before
    // latency_ns[3] is read.
    if (out.size() == wakes.latency_ns.size()) return {};
    out.push_back(
        {e.expires_ns, e.expires_ns + wakes.latency_ns[out.size()], wakes.tid});
  }
  if (out.size() != wakes.latency_ns.size()) out.clear();
  return out;
}
