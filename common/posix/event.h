// The event object behind CreateEventA's handles.
#pragma once

#include <condition_variable>
#include <mutex>

#include "kernel_object.h"

namespace posix_layer {

class Event final : public KernelObject {
 public:
  Event(bool manual_reset, bool initially_set);

  // Sets the event and wakes its waiters; a set event stays as it is.
  void set();
  // Clears the event. Does not block.
  void reset();
  // Blocks until set or the deadline; an auto-reset event is cleared by the
  // wait that takes the signal, so one set ends at most one wait.
  bool wait(const Deadline& deadline) override;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const bool manual_reset_;
  bool set_;
};

}  // namespace posix_layer
