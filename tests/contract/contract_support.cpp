/*
 * Logs timer deliveries into a recorder reached through the timer's user value, and works out how
 * many expiries a period allows by a given time.
 */
#include "contract_support.h"

#include <thread>

#include "killed_deliveries.h"

void CALLBACK record_delivery(UINT /*timer_id*/, UINT /*message*/,
                              DWORD_PTR user, DWORD_PTR /*reserved1*/,
                              DWORD_PTR /*reserved2*/) {
  auto& r = *reinterpret_cast<DeliveryRecorder*>(user);
  if (r.active.fetch_add(1) != 0) r.overlapped = true;
  const std::size_t n = r.count.load(std::memory_order_relaxed);
  if (n < r.times.size()) r.times[n] = Clock::now();
  // Release, paired with the acquire in delivered(), makes times[n] visible along with the count.
  // Past the end of times, deliveries are still counted but not timed.
  r.count.store(n + 1, std::memory_order_release);
  if (n + 1 == r.stall_at) std::this_thread::sleep_for(r.stall_for);
  if (n + 1 == r.kill_at) {
    // The id is stored just after timeSetEvent returns.
    while (r.timer_id.load() == 0) std::this_thread::yield();
    r.kill_result = timeKillEvent(r.timer_id.load());
  }
  r.active.fetch_sub(1);
}

DWORD WINAPI wait_for_event(LPVOID event) {
  WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
  return 0;
}

void let_killed_deliveries_end(const std::atomic<int>* active) {
  let_killed_deliveries_end(platform_traits.kill_waits_for_delivery_in_progress,
                            active);
}

std::size_t expiries_due(Clock::time_point start, Clock::time_point now,
                         unsigned period_ms) {
  if (now <= start) return 0;
  // Whole periods only: 25 ms at a period of 10 gives 2. period_ms must not be 0.
  return static_cast<std::size_t>((now - start) / milliseconds(period_ms));
}
