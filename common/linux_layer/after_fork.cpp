#include "after_fork.h"

#include <pthread.h>

#include <atomic>

namespace linux_layer {
namespace {

std::atomic<unsigned> generation{0};

void count_fork() { generation.fetch_add(1, std::memory_order_relaxed); }

// Registered first, so every other reset already sees the new generation.
[[maybe_unused]] const int counted =
    pthread_atfork(nullptr, nullptr, count_fork);

}  // namespace

unsigned fork_generation() {
  return generation.load(std::memory_order_relaxed);
}

void on_fork_child(void (*reset)()) { pthread_atfork(nullptr, nullptr, reset); }

}  // namespace linux_layer
