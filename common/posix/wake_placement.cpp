#include "wake_placement.h"

#include <cstddef>

#include "thread_object.h"

namespace posix_layer {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// A wake this long after its hand-over is late: well past a real-time
// thread's wake on an idle or preemptible CPU.
constexpr microseconds kLate{500};
// So many late wakes in a row, and the CPU is taken: let the thread go.
constexpr int kLateInARow = 3;
// How long a freed thread stays free before it may be placed again.
constexpr seconds kHoldOff{1};

}  // namespace

void WakePlacement::before_block(int service_cpu) {
  ThreadObject* self = ThreadObject::current();
  if (self == nullptr) return;
  const auto placed = placed_.lock();
  if (placed && placed.get() != self) return;  // another waiter's
  if (self->placement() != Placement::kRealtime) {
    // Lowered since it was placed: in the normal class a busy CPU could
    // hold it, so it goes free.
    if (placed) free_self(Clock::now());
    return;
  }
  if (service_cpu < 0 || (placed && service_cpu == cpu_)) return;
  if (!placed) {
    if (Clock::now() < hold_off_until_) return;
    if (sched_getaffinity(0, sizeof own_mask_, &own_mask_) != 0) return;
  }
  const auto cpu = static_cast<std::size_t>(service_cpu);
  if (!CPU_ISSET(cpu, &own_mask_)) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) return;
  placed_ = self->weak_from_this();
  cpu_ = service_cpu;
  late_in_a_row_.store(0, std::memory_order_relaxed);
}

bool WakePlacement::on_time(Clock::time_point handed_at,
                            Clock::time_point now) {
  return now - handed_at <= kLate;
}

void WakePlacement::note_on_time() {
  // Read first: a store on every wake would bounce the line between CPUs.
  if (late_in_a_row_.load(std::memory_order_relaxed) != 0) {
    late_in_a_row_.store(0, std::memory_order_relaxed);
  }
}

void WakePlacement::note_late(Clock::time_point now) {
  const auto placed = placed_.lock();
  if (!placed || placed.get() != ThreadObject::current()) return;
  if (late_in_a_row_.fetch_add(1, std::memory_order_relaxed) + 1 >= kLateInARow)
    free_self(now);
}

void WakePlacement::free_self(Clock::time_point now) {
  sched_setaffinity(0, sizeof own_mask_, &own_mask_);
  placed_.reset();
  cpu_ = -1;
  hold_off_until_ = now + kHoldOff;
}

void WakePlacement::release() {
  if (const auto thread = placed_.lock()) {
    // The thread's lock keeps its kernel id its own while the mask changes.
    thread->while_running([&](pid_t tid) {
      sched_setaffinity(tid, sizeof own_mask_, &own_mask_);
    });
  }
  placed_.reset();
  cpu_ = -1;
}

}  // namespace posix_layer
