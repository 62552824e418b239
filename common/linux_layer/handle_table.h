// The process's handles: a table of slots that a lookup reads without a
// lock, each slot with a generation that its handle carries, so a handle
// once closed never reaches a later object and no value is handed out twice.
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

// The live object behind the handle, or null. Takes no lock and does not
// block: the reference keeps the object alive past a close.
std::shared_ptr<KernelObject> find_handle(HANDLE handle);

// Closes the handle; false when it is not live. Takes no lock and does not
// block; frees the object here when no other reference is left.
bool remove_handle(HANDLE handle);

// How many handles are open. Does not block.
std::size_t live_handles();

// The live object of type T behind the handle, or null. Does not block.
template <typename T>
std::shared_ptr<T> find_handle_as(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(find_handle(handle));
}

}  // namespace linux_layer
