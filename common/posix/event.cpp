#include "event.h"

namespace posix_layer {

Event::Event(bool manual_reset, bool initially_set)
    : manual_reset_(manual_reset), set_(initially_set) {}

void Event::set() { signal(-1); }

void Event::set_by_timer(int cpu) { signal(cpu); }

void Event::signal(int cpu) {
  const void* woken = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (cpu >= 0) service_cpu_ = cpu;
    if (manual_reset_) {
      set_ = true;
      while (first_ != nullptr) futex_wake(release(*first_), 1);
      return;
    }
    if (first_ == nullptr) {
      set_ = true;
      return;
    }
    // Hand the wake to the first waiter at once, as Windows does: the event
    // stays clear, so the next set is kept for the next wait instead of
    // merging into this one.
    woken = release(*first_);
  }
  // Outside the lock, so the woken thread never waits for this one.
  futex_wake(woken, 1);
}

const void* Event::release(Waiter& waiter) {
  unlink(waiter);
  waiter.handed_at = Clock::now();
  waiter.released.store(1, std::memory_order_release);
  return &waiter.released;  // from here on the waiter may return at any time
}

void Event::unlink(Waiter& waiter) {
  (waiter.prev ? waiter.prev->next : first_) = waiter.next;
  (waiter.next ? waiter.next->prev : last_) = waiter.prev;
  waiter.prev = waiter.next = nullptr;
}

void Event::timer_attached() {
  std::lock_guard lock(mutex_);
  ++timers_;
}

void Event::timer_detached() {
  std::lock_guard lock(mutex_);
  if (--timers_ == 0) placement_.release();
}

void Event::reset() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool Event::wait(const Deadline& deadline) {
  std::unique_lock lock(mutex_);
  if (set_) {
    if (!manual_reset_) set_ = false;
    return true;
  }
  if (timers_ > 0 && !manual_reset_) placement_.before_block(service_cpu_);
  Waiter self;
  self.prev = last_;
  (last_ ? last_->next : first_) = &self;
  last_ = &self;
  lock.unlock();
  while (self.released.load(std::memory_order_acquire) == 0) {
    if (futex_wait(self.released, 0, deadline)) continue;
    lock.lock();
    if (self.released.load(std::memory_order_relaxed) == 0) {
      // Still queued, so no set was handed to this wait: none is lost.
      unlink(self);
      return false;
    }
    lock.unlock();  // handed over just as the time ran out: take it
  }
  if (!manual_reset_) after_wake(self);
  return true;
}

void Event::after_wake(const Waiter& self) {
  const auto now = Clock::now();
  if (WakePlacement::on_time(self.handed_at, now)) {
    placement_.note_on_time();
    return;
  }
  std::lock_guard lock(mutex_);
  placement_.note_late(now);
}

}  // namespace posix_layer
