// Kernel objects behind HANDLEs: events and threads, in a table of handles
// that are never reused while the process lives.
#pragma once

#include <cstddef>
#include <memory>

#include "clock.h"
#include "windows_api.h"

namespace linux_layer {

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

}  // namespace linux_layer
