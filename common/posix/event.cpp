#include "event.h"

namespace posix_layer {

Event::Event(bool manual_reset, bool initially_set)
    : manual_reset_(manual_reset), set_(initially_set) {}

void Event::set() { signal(-1); }

void Event::set_by_timer(int cpu) { signal(cpu); }

void Event::signal(int cpu) {
  std::lock_guard lock(mutex_);
  if (cpu >= 0) service_cpu_ = cpu;
  if (manual_reset_) {
    set_ = true;
    while (first_ != nullptr) release(*first_);
    return;
  }
  if (first_ == nullptr) {
    set_ = true;
    return;
  }
  // Hand the wake to the first waiter at once, as Windows does: the event
  // stays clear, so the next set is kept for the next wait instead of
  // merging into this one.
  handed_at_ = Clock::now();
  release(*first_);
}

void Event::release(Waiter& waiter) {
  unlink(waiter);
  waiter.released = true;
  // Under the lock: once it is released the waiter may return and take its
  // record off the stack.
  waiter.woken.notify_one();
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
  const auto released = [&] { return self.released; };
  if (!deadline) {
    self.woken.wait(lock, released);
  } else if (!self.woken.wait_until(lock, *deadline, released)) {
    // Still queued, so no set was handed to this wait: none is lost.
    unlink(self);
    return false;
  }
  if (!manual_reset_) placement_.after_wake(handed_at_);
  return true;
}

}  // namespace posix_layer
