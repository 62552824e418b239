#include "handle_table.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>

#include "after_fork.h"
#include "pi_mutex.h"

namespace linux_layer {
namespace {

// A handle is generation << kFieldShift | (index + 1) << 2: a multiple of 4
// as on Windows, never null, and naming one slot in one of its lives.
constexpr unsigned kIndexBits = 21;
constexpr unsigned kFieldShift = kIndexBits + 2;
constexpr std::uintptr_t kIndexMask = (std::uintptr_t{1} << kIndexBits) - 1;
constexpr std::size_t kChunkSlots = 1024;
constexpr std::size_t kChunks = 1024;  // room for 1 Mi handles
constexpr std::size_t kSlots = kChunkSlots * kChunks;
static_assert(kSlots < kIndexMask);

// The generations a handle can carry. A slot that has used them all is
// retired instead of being reused, so no handle value comes back.
constexpr unsigned kHandleBits = sizeof(std::uintptr_t) * CHAR_BIT;
constexpr unsigned kGenerationBits = std::min(32U, kHandleBits - kFieldShift);
constexpr std::uint64_t kGenerations = std::uint64_t{1} << kGenerationBits;

// A slot's state in one word: its generation, whether its handle is open,
// and how many lookups are copying its object right now (pins). The object
// is written only while the slot is closed and unpinned, which no lookup can
// change; whoever leaves it so (the close, or the last lookup after it)
// frees the slot, exactly once.
constexpr std::uint64_t kOpen = std::uint64_t{1} << 31;
constexpr std::uint64_t kPins = kOpen - 1;

std::uint64_t generation_of(std::uint64_t state) { return state >> 32; }

struct Slot {
  std::atomic<std::uint64_t> state{0};
  std::shared_ptr<KernelObject> object;
  std::atomic<std::uint32_t> next_free{0};  // index + 1 of the next; 0: end
};

struct Table {
  // Serialises inserts, the only ones to take slots from the free list or
  // to add a chunk: the list then has one taker and cannot suffer ABA.
  PiMutex mutex;
  std::array<std::atomic<Slot*>, kChunks> chunks{};  // never moved or freed
  std::size_t used = 0;                     // slots ever handed out; by mutex
  std::atomic<std::uint32_t> free_list{0};  // index + 1 of the first free slot
  std::atomic<std::size_t> open{0};
};

// Never destroyed: threads may still close handles while the process exits.
// A child keeps every handle; the insert lock is held across the fork. A
// lookup in flight at the fork leaves its pin behind in the child, where
// that slot is then never reused: a slot lost, never a wrong object.
Table& table() {
  static Table* const instance = [] {
    auto* made = new Table;
    hold_across_fork(made->mutex);
    return made;
  }();
  return *instance;
}

// Made before main, while no thread can be amid making it: a fork during a
// first use would leave the child a half-made table whose guard nobody there
// will ever release.
[[maybe_unused]] const bool made_before_main = (table(), true);

struct Name {
  std::size_t index;
  std::uint64_t generation;
};

HANDLE handle_of(Name name) {
  return reinterpret_cast<HANDLE>(
      static_cast<std::uintptr_t>(name.generation) << kFieldShift |
      static_cast<std::uintptr_t>(name.index + 1) << 2);
}

// The slot a handle names, or null for a value no insert gave out.
Slot* slot_of(const Table& t, HANDLE handle, Name& name) {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  const std::uintptr_t field = value >> 2 & kIndexMask;
  if ((value & 3) != 0 || field == 0 || field > kSlots) return nullptr;
  name = {field - 1, value >> kFieldShift};
  Slot* const chunk =
      t.chunks[name.index / kChunkSlots].load(std::memory_order_acquire);
  return chunk == nullptr ? nullptr : &chunk[name.index % kChunkSlots];
}

Slot& slot_at(const Table& t, std::size_t index) {
  return t.chunks[index / kChunkSlots].load(
      std::memory_order_acquire)[index % kChunkSlots];
}

// Lock-free: any thread may free a slot, the last lookup of a closed handle
// included.
void push_free(Table& t, std::size_t index) {
  const auto entry = static_cast<std::uint32_t>(index + 1);
  std::uint32_t head = t.free_list.load(std::memory_order_relaxed);
  do {
    slot_at(t, index).next_free.store(head, std::memory_order_relaxed);
  } while (!t.free_list.compare_exchange_weak(
      head, entry, std::memory_order_release, std::memory_order_relaxed));
}

// Under the table's lock. Returns kSlots when the list is empty.
std::size_t pop_free(Table& t) {
  std::uint32_t head = t.free_list.load(std::memory_order_acquire);
  while (head != 0) {
    const std::uint32_t next =
        slot_at(t, head - 1).next_free.load(std::memory_order_relaxed);
    if (t.free_list.compare_exchange_weak(head, next, std::memory_order_acquire,
                                          std::memory_order_acquire))
      return head - 1;
  }
  return kSlots;
}

// Under the table's lock: a free slot, from the list or never used.
std::size_t take_slot(Table& t) {
  const std::size_t reused = pop_free(t);
  if (reused != kSlots) return reused;
  if (t.used == kSlots) throw std::bad_alloc();
  const std::size_t chunk = t.used / kChunkSlots;
  if (t.chunks[chunk].load(std::memory_order_relaxed) == nullptr)
    t.chunks[chunk].store(new Slot[kChunkSlots], std::memory_order_release);
  return t.used++;
}

// Called once the slot is closed and unpinned: no lookup can reach it.
void free_slot(Table& t, Slot& slot, std::size_t index, std::uint64_t state) {
  const auto object = std::move(slot.object);
  const std::uint64_t next = generation_of(state) + 1;
  if (next == kGenerations) return;  // retired, closed for good
  slot.state.store(next << 32, std::memory_order_release);
  push_free(t, index);
}

// Moves the slot's state from s to change(s) in one step, as long as it
// still holds the named handle's object open; the state before the step,
// or nothing once the handle is stale or closed. Never blocks.
template <typename Change>
std::optional<std::uint64_t> while_open(Slot& slot, const Name& name,
                                        Change change,
                                        std::memory_order on_change) {
  std::uint64_t state = slot.state.load(std::memory_order_relaxed);
  do {
    if (generation_of(state) != name.generation || (state & kOpen) == 0)
      return std::nullopt;
  } while (!slot.state.compare_exchange_weak(state, change(state), on_change,
                                             std::memory_order_relaxed));
  return state;
}

}  // namespace

HANDLE insert_handle(std::shared_ptr<KernelObject> object) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  const std::size_t index = take_slot(t);
  Slot& slot = slot_at(t, index);
  const std::uint64_t generation =
      generation_of(slot.state.load(std::memory_order_relaxed));
  slot.object = std::move(object);
  slot.state.store(generation << 32 | kOpen, std::memory_order_release);
  t.open.fetch_add(1, std::memory_order_relaxed);
  return handle_of({index, generation});
}

std::shared_ptr<KernelObject> find_handle(HANDLE handle) {
  auto& t = table();
  Name name{};
  Slot* const slot = slot_of(t, handle, name);
  if (slot == nullptr) return nullptr;
  const auto pinned = while_open(
      *slot, name, [](std::uint64_t s) { return s + 1; },
      std::memory_order_acquire);
  if (!pinned) return nullptr;
  std::shared_ptr<KernelObject> object = slot->object;
  const std::uint64_t before =
      slot->state.fetch_sub(1, std::memory_order_acq_rel);
  if ((before & kOpen) == 0 && (before & kPins) == 1)
    free_slot(t, *slot, name.index, before - 1);
  return object;
}

bool remove_handle(HANDLE handle) {
  auto& t = table();
  Name name{};
  Slot* const slot = slot_of(t, handle, name);
  if (slot == nullptr) return false;
  const auto closed = while_open(
      *slot, name, [](std::uint64_t s) { return s & ~kOpen; },
      std::memory_order_acq_rel);
  if (!closed) return false;
  t.open.fetch_sub(1, std::memory_order_relaxed);
  if ((*closed & kPins) == 0) free_slot(t, *slot, name.index, *closed & ~kOpen);
  return true;
}

std::size_t live_handles() {
  return table().open.load(std::memory_order_relaxed);
}

}  // namespace linux_layer
