// Every core busy, from a process of its own so the benchmark's CPU figures
// stay its own: stress-ng where installed, else this program spinning.
#pragma once

#include <cstdint>
#include <string>

struct Load {
  std::intptr_t process = -1;  // the load's process, -1 for none
  std::string tool;   // what makes the load
};

// Starts the load on every core for at most max_seconds. Does not block.
Load start_load(int max_seconds);

// Stops the load and reaps its process. Blocks until it has ended.
void stop_load(Load& load);

// The body of the spinning load: one busy thread per core, until killed.
[[noreturn]] void spin_every_core();
