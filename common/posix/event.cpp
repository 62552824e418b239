#include "event.h"

namespace posix_layer {

Event::Event(bool manual_reset, bool initially_set)
    : manual_reset_(manual_reset), set_(initially_set) {}

void Event::set() {
  {
    std::lock_guard lock(mutex_);
    if (set_) return;
    set_ = true;
  }
  // An auto-reset signal can end only one wait.
  if (manual_reset_) {
    changed_.notify_all();
  } else {
    changed_.notify_one();
  }
}

void Event::reset() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool Event::wait(const Deadline& deadline) {
  std::unique_lock lock(mutex_);
  const auto is_set = [this] { return set_; };
  if (deadline) {
    if (!changed_.wait_until(lock, *deadline, is_set)) return false;
  } else {
    changed_.wait(lock, is_set);
  }
  if (!manual_reset_) set_ = false;
  return true;
}

}  // namespace posix_layer
