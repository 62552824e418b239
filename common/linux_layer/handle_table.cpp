#include "handle_table.h"

#include <array>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <new>
#include <optional>

#include "after_fork.h"
#include "pi_mutex.h"

namespace linux_layer {
namespace {

// A handle is (generation << kIndexBits | (index + 1)) << 2: a multiple of 4
// as on Windows, never null, and below 2^31, so that a DWORD holds it and
// sign extension gives it back whole; it names one slot in one of its lives.
constexpr unsigned kIndexBits = 19;
constexpr unsigned kGenerationBits = 10;
constexpr unsigned kFieldShift = kIndexBits + 2;
static_assert(kFieldShift + kGenerationBits == 31);
constexpr std::uintptr_t kIndexMask = (std::uintptr_t{1} << kIndexBits) - 1;
constexpr std::uintptr_t kLargestHandle = (std::uintptr_t{1} << 31) - 4;
constexpr std::size_t kSlots = kIndexMask;  // index + 1 fills the field
constexpr std::size_t kChunkSlots = 1024;
constexpr std::size_t kChunks = 512;
static_assert(kChunks * kChunkSlots == kSlots + 1);
// A slot's generation counts its lives modulo this, so a handle's value
// comes back after this many lives of its slot: the table never runs out.
constexpr std::uint64_t kGenerations = std::uint64_t{1} << kGenerationBits;
// Freed slots wait in a queue until this many wait, so a slot is handed out
// again only after the kReserve - 1 behind it were: a value comes back
// after at least kGenerations * (kReserve - 1) inserts, unless the table
// is full.
constexpr std::size_t kReserve = 1024;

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
  // index + 1 of the next slot freed, or queued; 0: none.
  std::atomic<std::uint32_t> next_free{0};
};

struct Table {
  // Serialises inserts, the only ones to take freed slots or to add a
  // chunk: the freed stack then has one taker and cannot suffer ABA.
  PiMutex mutex;
  std::array<std::atomic<Slot*>, kChunks> chunks{};  // never moved or freed
  std::size_t used GUARDED_BY(mutex) = 0;            // slots ever handed out
  // Slots freed since the last insert, newest first (index + 1; 0: none):
  // any thread pushes one, lock-free; an insert takes them all at once.
  std::atomic<std::uint32_t> freed{0};
  // Freed slots taken from that stack, oldest at the head, as index + 1.
  std::uint32_t queue_head GUARDED_BY(mutex) = 0;
  std::uint32_t queue_tail GUARDED_BY(mutex) = 0;
  std::size_t queued GUARDED_BY(mutex) = 0;
  std::atomic<std::size_t> open{0};
};

// Never destroyed: threads may still close handles while the process exits.
// A child keeps every handle; the insert lock is held across the fork. A
// lookup in flight at the fork leaves its pin behind in the child, where
// that slot is then never reused, and a free in flight leaves its slot out
// of the stack: a slot lost, never a wrong object.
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
  // Windows ignores a handle's low two bits.
  const auto value =
      reinterpret_cast<std::uintptr_t>(handle) & ~std::uintptr_t{3};
  // Beyond it: pseudo-handles such as -1 and -2, which name no slot.
  if (value > kLargestHandle) return nullptr;
  const std::uintptr_t field = value >> 2 & kIndexMask;
  if (field == 0) return nullptr;
  name = {field - 1, value >> kFieldShift};
  // Pairs with the release in take_slot that publishes a new chunk.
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
  std::uint32_t head = t.freed.load(std::memory_order_relaxed);
  do {
    slot_at(t, index).next_free.store(head, std::memory_order_relaxed);
    // Release: the freer's last touch of the slot (its object moved out,
    // its next state, this link) comes before the insert that takes it.
    // Pairs with the acquire exchange in queue_freed.
  } while (!t.freed.compare_exchange_weak(
      head, entry, std::memory_order_release, std::memory_order_relaxed));
}

// Under the table's lock: moves every slot freed since into the queue.
void queue_freed(Table& t) REQUIRES(t.mutex) {
  // Pairs with the release in push_free, of this push and every one before
  // it in the stack (each a read-modify-write of the same word).
  std::uint32_t entry = t.freed.exchange(0, std::memory_order_acquire);
  while (entry != 0) {
    Slot& slot = slot_at(t, entry - 1);
    const std::uint32_t next = slot.next_free.load(std::memory_order_relaxed);
    slot.next_free.store(0, std::memory_order_relaxed);
    if (t.queue_tail == 0) {
      t.queue_head = entry;
    } else {
      slot_at(t, t.queue_tail - 1)
          .next_free.store(entry, std::memory_order_relaxed);
    }
    t.queue_tail = entry;
    ++t.queued;
    entry = next;
  }
}

// Under the table's lock: the queue's oldest slot.
std::size_t dequeue(Table& t) REQUIRES(t.mutex) {
  const std::uint32_t entry = t.queue_head;
  t.queue_head =
      slot_at(t, entry - 1).next_free.load(std::memory_order_relaxed);
  if (t.queue_head == 0) t.queue_tail = 0;
  --t.queued;
  return entry - 1;
}

// Under the table's lock: a free slot, from the queue once the reserve
// waits there, else one never used. Changes nothing when it throws.
std::size_t take_slot(Table& t) REQUIRES(t.mutex) {
  queue_freed(t);
  if (t.queued >= kReserve) return dequeue(t);
  const std::size_t chunk = t.used / kChunkSlots;
  if (t.used < kSlots &&
      t.chunks[chunk].load(std::memory_order_relaxed) == nullptr) {
    if (Slot* const made = new (std::nothrow) Slot[kChunkSlots]) {
      // Pairs with the acquire in slot_of and slot_at.
      t.chunks[chunk].store(made, std::memory_order_release);
    }
  }
  if (t.used < kSlots &&
      t.chunks[chunk].load(std::memory_order_relaxed) != nullptr) {
    return t.used++;
  }
  // Full, or no memory for a chunk: a queued slot will still do.
  if (t.queued > 0) return dequeue(t);
  throw std::bad_alloc();
}

// Called once the slot is closed and unpinned, by whoever left it so: no
// lookup can reach it and nobody else frees it. Returns its object.
std::shared_ptr<KernelObject> free_slot(Table& t, Slot& slot,
                                        std::size_t index) {
  const std::uint64_t state = slot.state.load(std::memory_order_relaxed);
  assert((state & (kOpen | kPins)) == 0 &&
         "a slot is freed only when closed and unpinned");
  std::shared_ptr<KernelObject> object = std::move(slot.object);
  const std::uint64_t next = (generation_of(state) + 1) % kGenerations;
  // Relaxed: no lookup acts on a closed slot, and push_free's release
  // publishes it to the next insert.
  slot.state.store(next << 32, std::memory_order_relaxed);
  push_free(t, index);
  return object;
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

// One more lookup holds the slot: it stays as it is until the unpin.
std::uint64_t pinned(std::uint64_t state) {
  // Each pin is a thread between its pin and its unpin: fewer than 2^31.
  assert((state & kPins) != kPins && "pins never reach the open bit");
  return state + 1;
}

// Copies the object of a slot the caller pinned, then unpins it, freeing
// the slot when it is closed and this was its last pin. Never blocks.
std::shared_ptr<KernelObject> copy_and_unpin(Table& t, Slot& slot,
                                             std::size_t index) {
  std::shared_ptr<KernelObject> object = slot.object;
  // Release: this copy is done before any free moves the object out.
  // Acquire: the one that frees sees every other pin's copy done and the
  // close. Pairs with this same fetch_sub in the other pinners and with the
  // close's compare-exchange in remove_handle.
  const std::uint64_t before =
      slot.state.fetch_sub(1, std::memory_order_acq_rel);
  assert((before & kPins) != 0 && "an unpin without its pin");
  if ((before & (kOpen | kPins)) == 1) free_slot(t, slot, index);
  return object;
}

}  // namespace

HANDLE insert_handle(std::shared_ptr<KernelObject> object) {
  auto& t = table();
  PiLock lock(t.mutex);
  const std::size_t index = take_slot(t);
  Slot& slot = slot_at(t, index);
  const std::uint64_t state = slot.state.load(std::memory_order_relaxed);
  assert((state & (kOpen | kPins)) == 0 && "a slot handed out while in use");
  slot.object = std::move(object);
  // Pairs with the acquire of a lookup's pin (find_handle) or of the
  // close (remove_handle): they see the object written.
  slot.state.store(state | kOpen, std::memory_order_release);
  t.open.fetch_add(1, std::memory_order_relaxed);
  return handle_of({index, generation_of(state)});
}

std::shared_ptr<KernelObject> find_handle(HANDLE handle) {
  auto& t = table();
  Name name{};
  Slot* const slot = slot_of(t, handle, name);
  if (slot == nullptr) return nullptr;
  // Acquire: pairs with the release in insert_handle.
  if (!while_open(*slot, name, pinned, std::memory_order_acquire))
    return nullptr;
  return copy_and_unpin(t, *slot, name.index);
}

std::shared_ptr<KernelObject> remove_handle(HANDLE handle) {
  auto& t = table();
  Name name{};
  Slot* const slot = slot_of(t, handle, name);
  if (slot == nullptr) return nullptr;
  // Closes, and where lookups hold the slot pins it in the same step, so
  // the object can be copied out whoever frees the slot. Acquire: pairs
  // with the release in insert_handle, and with the unpins' releases in
  // copy_and_unpin, before this closer frees. Release: the unpinner that
  // frees sees the close.
  const auto closed = while_open(
      *slot, name,
      [](std::uint64_t s) {
        return (s & kPins) == 0 ? s & ~kOpen : pinned(s & ~kOpen);
      },
      std::memory_order_acq_rel);
  if (!closed) return nullptr;
  t.open.fetch_sub(1, std::memory_order_relaxed);
  if ((*closed & kPins) == 0) return free_slot(t, *slot, name.index);
  return copy_and_unpin(t, *slot, name.index);
}

std::size_t live_handles() {
  return table().open.load(std::memory_order_relaxed);
}

}  // namespace linux_layer
