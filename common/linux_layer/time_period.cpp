#include "time_period.h"

#include <sys/prctl.h>

#include <atomic>
#include <map>
#include <new>

#include "after_fork.h"
#include "latency_request.h"
#include "pi_mutex.h"
#include "scheduling.h"

namespace {

struct PeriodRequests {
  linux_layer::PiMutex mutex;
  std::map<UINT, unsigned long> held GUARDED_BY(mutex);  // period -> begins
  std::atomic<unsigned long> total{0};
};

PeriodRequests* instance = nullptr;

// A new process holds no resolution request: a child drops the one it
// inherited (the descriptor, which would keep the system-wide request for as
// long as it lives) and the begins counted, so that only its own
// timeBeginPeriod holds one. The map is made afresh over the old one, whose
// nodes are abandoned: the handler must not allocate, nor free. The child's
// one thread holds the lock across the fork, which the analysis cannot
// follow into the handler.
void drop_in_child() NO_THREAD_SAFETY_ANALYSIS {
  linux_layer::release_latency_request();
  new (&instance->held) decltype(instance->held);
  instance->total.store(0, std::memory_order_relaxed);
}

// Never destroyed. The lock is held across every fork, so no thread is amid
// a change when the child drops the requests.
PeriodRequests& requests() {
  static const bool made = [] {
    instance = new PeriodRequests;
    linux_layer::hold_across_fork(instance->mutex);
    linux_layer::on_fork_child(drop_in_child);
    return true;
  }();
  static_cast<void>(made);
  return *instance;
}

// Made before main, so that no fork can find it half made.
[[maybe_unused]] const bool made_before_main = (requests(), true);

}  // namespace

namespace linux_layer {

bool resolution_requested() {
  return requests().total.load(std::memory_order_relaxed) != 0;
}

}  // namespace linux_layer

namespace linux_layer {

void follow_resolution_requests() {
  // What this thread last asked for; the kernel keeps it per thread.
  thread_local bool least_slack = false;
  const bool wanted = resolution_requested();
  if (wanted == least_slack) return;
  // The process's own slack, not the thread's "default": that is whatever
  // its creator had when it was made.
  prctl(PR_SET_TIMERSLACK, wanted ? 1UL : linux_layer::normal_timer_slack(),
        0UL, 0UL, 0UL);
  least_slack = wanted;
}

}  // namespace linux_layer

MMRESULT timeBeginPeriod(UINT uPeriod) try {
  if (!linux_layer::period_in_range(uPeriod)) return TIMERR_NOCANDO;
  auto& r = requests();
  linux_layer::PiLock lock(r.mutex);
  ++r.held[uPeriod];
  if (r.total.fetch_add(1, std::memory_order_relaxed) == 0)
    linux_layer::hold_latency_request();
  return TIMERR_NOERROR;
} catch (const std::bad_alloc&) {
  // No exception may cross the C interface: out of memory is a failure.
  return TIMERR_NOCANDO;
}

MMRESULT timeEndPeriod(UINT uPeriod) {
  if (!linux_layer::period_in_range(uPeriod)) return TIMERR_NOCANDO;
  auto& r = requests();
  linux_layer::PiLock lock(r.mutex);
  const auto it = r.held.find(uPeriod);
  if (it == r.held.end()) return TIMERR_NOCANDO;
  if (--it->second == 0) r.held.erase(it);
  if (r.total.fetch_sub(1, std::memory_order_relaxed) == 1)
    linux_layer::release_latency_request();
  return TIMERR_NOERROR;
}
