// A fork while another thread is amid growing an event's timers: that
// thread has freed the old storage but not yet stored the new, and the child,
// which has the event but not the thread, must not write into storage the
// parent freed.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "contract_support.h"
#include "linux_layer/event.h"

namespace {

constexpr unsigned char kFreed = 0xA5;

// Set on the growing thread: its next delete keeps the block, marks it as
// freed, and waits there until the fork is done.
thread_local bool hold_next_delete = false;
std::atomic<unsigned char*> held_block{nullptr};
std::atomic<bool> forked{false};

void hold(void* block) {
  hold_next_delete = false;
  auto* bytes = static_cast<unsigned char*>(block);
  std::memset(bytes, kFreed, malloc_usable_size(block));
  held_block = bytes;
  while (!forked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool written_since(unsigned char* block) {
  const std::size_t size = malloc_usable_size(block);
  for (std::size_t i = 0; i < size; ++i) {
    if (block[i] != kFreed) return true;
  }
  return false;
}

void release(void* block) {
  if (block != nullptr && hold_next_delete) return hold(block);
  std::free(block);
}

}  // namespace

// Replaced for this whole program, so that a delete can be held half done.
void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t /*size*/) noexcept {
  release(block);
}

namespace {

using linux_layer::Clock;
using linux_layer::Event;

TEST(EventFork, ChildWritesNoneOfThePlacesTheParentFreed) {
  const auto later = Clock::now() + std::chrono::hours(1);
  Event event(false, false);
  event.attach_timer(1, std::chrono::hours(1), later);
  // Its second timer outgrows the storage the first one took.
  std::thread grower([&] {
    hold_next_delete = true;
    event.attach_timer(2, std::chrono::hours(1), later);
  });
  ASSERT_TRUE(eventually([] { return held_block.load() != nullptr; }));
  const pid_t pid = fork();
  if (pid == 0) {
    event.attach_timer(3, std::chrono::hours(1), later);
    std::_Exit(written_since(held_block) ? 1 : 0);
  }
  forked = true;
  grower.join();
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "the child's event wrote into storage its parent had freed";
  event.detach_timer(1);
  event.detach_timer(2);
}

}  // namespace
