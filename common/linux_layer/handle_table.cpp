#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>

#include "after_fork.h"
#include "kernel_object.h"
#include "pi_mutex.h"

namespace linux_layer {
namespace {

struct HandleTable {
  PiMutex mutex;
  std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects;
  // Windows handles are multiples of 4; ours count up and never wrap back
  // onto a closed one, so a stale handle can never reach a later object.
  std::uintptr_t next = 4;
};

// Never destroyed: threads may still close handles while the process exits.
HandleTable* instance = nullptr;

HandleTable& table() {
  static const bool made = [] {
    instance = new HandleTable;
    // A child keeps its handles, but the lock may have been held by a
    // thread that did not come along: it gets a fresh one.
    on_fork_child([] { new (&instance->mutex) PiMutex; });
    return true;
  }();
  static_cast<void>(made);
  return *instance;
}

std::uintptr_t key(HANDLE handle) {
  return reinterpret_cast<std::uintptr_t>(handle);
}

}  // namespace

HANDLE insert_handle(std::shared_ptr<KernelObject> object) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  const std::uintptr_t handle = t.next;
  t.next += 4;
  t.objects.emplace(handle, std::move(object));
  return reinterpret_cast<HANDLE>(handle);
}

std::shared_ptr<KernelObject> find_handle(HANDLE handle) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  const auto it = t.objects.find(key(handle));
  return it == t.objects.end() ? nullptr : it->second;
}

std::shared_ptr<KernelObject> remove_handle(HANDLE handle) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  const auto it = t.objects.find(key(handle));
  if (it == t.objects.end()) return nullptr;
  auto object = std::move(it->second);
  t.objects.erase(it);
  return object;
}

std::size_t live_handles() {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  return t.objects.size();
}

}  // namespace linux_layer
