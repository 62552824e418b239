// Helpers shared by the contract tests: the monotonic clock and a callback
// that records each delivery it receives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <vector>

#include "platform.h"
#include "platform_traits.h"

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Where timeKillEvent may return while its timer's last delivery still runs
// (Windows), blocks until such a delivery must have ended (20 ms, then until
// `active`, if given, is 0); elsewhere returns at once. Call it before
// whatever a killed timer's deliveries use goes away.
void let_killed_deliveries_end(const std::atomic<int>* active = nullptr);

// kill_result before the callback has killed its timer: no MMRESULT.
inline constexpr MMRESULT kNotKilledYet = 0xFFFF;

// Records the time of every delivery it receives. Optionally stalls inside
// delivery number stall_at, or kills its own timer inside kill_at.
struct DeliveryRecorder {
  std::vector<Clock::time_point> times = std::vector<Clock::time_point>(20000);
  std::atomic<std::size_t> count{0};
  std::atomic<int> active{0};
  std::atomic<bool> overlapped{false};
  std::atomic<UINT> timer_id{0};
  std::size_t stall_at = 0;
  milliseconds stall_for{0};
  std::size_t kill_at = 0;
  std::atomic<MMRESULT> kill_result{kNotKilledYet};

  DeliveryRecorder() = default;
  // Outlives a delivery still running after its timer's kill.
  ~DeliveryRecorder() { let_killed_deliveries_end(&active); }
  DeliveryRecorder(const DeliveryRecorder&) = delete;
  DeliveryRecorder& operator=(const DeliveryRecorder&) = delete;

  DWORD_PTR user() { return reinterpret_cast<DWORD_PTR>(this); }
  std::size_t delivered() const {
    return count.load(std::memory_order_acquire);
  }
};

// A thread procedure: waits without limit on the event its parameter is,
// then returns 0.
DWORD WINAPI wait_for_event(LPVOID event);

// The callback to give timeSetEvent with a DeliveryRecorder as user value.
void CALLBACK record_delivery(UINT timer_id, UINT message, DWORD_PTR user,
                              DWORD_PTR reserved1, DWORD_PTR reserved2);

// Expiries of a period_ms timer due by `now` if it started no earlier than
// `start`: an upper bound on what may have been delivered.
std::size_t expiries_due(Clock::time_point start, Clock::time_point now,
                         unsigned period_ms);

// While one lives, every C++ allocation on the calling thread throws
// std::bad_alloc (the suite replaces the global operator new). Other threads
// allocate as usual. Only where allocation_failures_injected.
extern const bool allocation_failures_injected;
class AllocationsFail {
 public:
  AllocationsFail();
  ~AllocationsFail();
  AllocationsFail(const AllocationsFail&) = delete;
  AllocationsFail& operator=(const AllocationsFail&) = delete;
};

// Polls (1 ms sleeps) until done() holds or limit passes; true when it held.
template <typename Done>
bool eventually(Done done, milliseconds limit = milliseconds(5000)) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    Sleep(1);
  }
  return true;
}
