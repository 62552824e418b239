// callback_tick_counter: the timer service calls on_timer_tick at each 1 ms
// expiry, and it counts.
#include "measurement.h"

namespace {

// Runs on the timer service's thread, one call at a time, so it is the
// counter's only writer: a relaxed load and store need no locked
// read-modify-write.
void CALLBACK on_timer_tick(UINT /*timer_id*/, UINT /*message*/,
                            DWORD_PTR /*user*/, DWORD_PTR /*reserved1*/,
                            DWORD_PTR /*reserved2*/) {
  tick_count.store(tick_count.load(std::memory_order_relaxed) + 1,
                   std::memory_order_relaxed);
}

}  // namespace

int main() {
  run_measurement(callback_delivery(on_timer_tick));
  return 0;
}
