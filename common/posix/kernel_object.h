// Kernel objects behind HANDLEs: events and threads, in a table of handles
// that are never reused while the process lives.
#pragma once

#include <time.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "windows_api.h"

namespace posix_layer {

using Clock = std::chrono::steady_clock;

// The point as a timespec of CLOCK_MONOTONIC, which steady_clock is: an
// absolute deadline for the kernel's waits.
inline timespec monotonic_timespec(Clock::time_point point) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      point.time_since_epoch())
                      .count();
  return {static_cast<time_t>(ns / 1'000'000'000),
          static_cast<long>(ns % 1'000'000'000)};
}

// A wait's end: none for INFINITE, else a point on the monotonic clock.
using Deadline = std::optional<Clock::time_point>;

// The deadline dwMilliseconds from now, or none for INFINITE.
Deadline deadline_after(DWORD milliseconds);

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // Blocks until the object is signalled or the deadline passes; true when
  // signalled. An auto-reset event consumes its signal here.
  virtual bool wait(const Deadline& deadline) = 0;
};

// Adds the object to the table under a fresh handle. Does not block.
HANDLE insert_handle(std::shared_ptr<KernelObject> object);

// The live object behind the handle, or null. Does not block.
std::shared_ptr<KernelObject> find_handle(HANDLE handle);

// Takes the object out of the table; null when the handle is not live.
std::shared_ptr<KernelObject> remove_handle(HANDLE handle);

// How many handles are open. Does not block.
std::size_t live_handles();

// The live object of type T behind the handle, or null.
template <typename T>
std::shared_ptr<T> find_handle_as(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(find_handle(handle));
}

}  // namespace posix_layer
