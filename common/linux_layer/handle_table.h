// The process's handles: a table of slots that a lookup reads without a
// lock. A handle names a slot and one of its lives in 31 bits, so a DWORD
// holds it as it holds Windows' handles, and a closed handle reaches no
// later object for at least 1024 lives of its slot.
#pragma once

#include <cstddef>
#include <memory>

#include "kernel_object.h"
#include "windows_api.h"

namespace linux_layer {

// Adds the object under a fresh handle. Blocks only on the table's lock,
// whose holders do pointer work and now and then allocate a block of slots.
// Throws std::bad_alloc when memory or the table's slots run out.
HANDLE insert_handle(std::shared_ptr<KernelObject> object);

// The live object behind the handle (its low two bits ignored, as Windows
// does), or null. Takes no lock and does not block: the reference keeps the
// object alive past a close.
std::shared_ptr<KernelObject> find_handle(HANDLE handle);

// Closes the handle (its low two bits ignored); the object it named, or null
// when it is not live. Takes no lock and does not block; the object goes
// when the last reference does.
std::shared_ptr<KernelObject> remove_handle(HANDLE handle);

// How many handles are open. Does not block.
std::size_t live_handles();

// The live object of type T behind the handle, or null. Does not block.
template <typename T>
std::shared_ptr<T> find_handle_as(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(find_handle(handle));
}

}  // namespace linux_layer
