// The suite's global operator new and delete: malloc and free, except that
// allocations fail on a thread while an AllocationsFail lives there. Every
// form is replaced, each paired with its own delete.
#include <cstdint>
#include <cstdlib>
#include <new>

#include "contract_support.h"

namespace {

thread_local bool allocations_fail = false;

void* allocate(std::size_t size) {
  if (allocations_fail) return nullptr;
  // malloc(0) may return null, which or_throw would take for a failure, so an empty request asks
  // for one byte.
  return std::malloc(size == 0 ? 1 : size);
}

// Over-aligned blocks by hand (MinGW has no aligned_alloc): the block
// malloc gave is kept just below the aligned address.
void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  const auto align = static_cast<std::uintptr_t>(alignment);
  // Room for the saved pointer and for rounding up, on top of the size asked for.
  void* block = allocate(size + align + sizeof(void*));
  if (block == nullptr) return nullptr;
  // The pointer's room is skipped before rounding up, so aligned[-1] stays inside the block. With
  // 8-byte pointers and alignment 64, a block at 0x1010 gives start 0x1018 and aligned 0x1040,
  // with the block's address saved at 0x1038.
  const auto start = reinterpret_cast<std::uintptr_t>(block) + sizeof(void*);
  auto* aligned = reinterpret_cast<void**>((start + align - 1) / align * align);
  aligned[-1] = block;
  return aligned;
}

void free_aligned(void* p) {
  // Deleting null is allowed, and null has no saved pointer below it to read.
  if (p != nullptr) std::free(static_cast<void**>(p)[-1]);
}

// Turns a null result into the exception that the throwing forms of new owe their callers. The
// nothrow forms skip it and return the null, since an exception leaving a noexcept function would
// end the program.
template <typename Allocate>
void* or_throw(Allocate allocate_now) {
  if (void* p = allocate_now()) return p;
  throw std::bad_alloc();
}

}  // namespace

const bool allocation_failures_injected = true;
// The flag holds no depth: the end of any AllocationsFail lets its thread allocate again, even
// inside another one's scope.
AllocationsFail::AllocationsFail() { allocations_fail = true; }
AllocationsFail::~AllocationsFail() { allocations_fail = false; }

void* operator new(std::size_t n) {
  return or_throw([=] { return allocate(n); });
}
void* operator new[](std::size_t n) {
  return or_throw([=] { return allocate(n); });
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return or_throw([=] { return allocate_aligned(n, a); });
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return or_throw([=] { return allocate_aligned(n, a); });
}
void* operator new(std::size_t n, std::align_val_t a,
                   const std::nothrow_t&) noexcept {
  return allocate_aligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a,
                     const std::nothrow_t&) noexcept {
  return allocate_aligned(n, a);
}

// The deletes ignore allocations_fail, so memory can be released while allocations fail.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
// The size goes unused, as free needs only the address.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The aligned forms must not pass p to free directly: malloc returned the address saved below p,
// not p itself.
void operator delete(void* p, std::align_val_t) noexcept { free_aligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free_aligned(p); }
void operator delete(void* p, std::align_val_t,
                     const std::nothrow_t&) noexcept {
  free_aligned(p);
}
void operator delete[](void* p, std::align_val_t,
                       const std::nothrow_t&) noexcept {
  free_aligned(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  free_aligned(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  free_aligned(p);
}
