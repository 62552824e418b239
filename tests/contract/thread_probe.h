// What the contract suite reads of the calling thread's scheduling, where
// the platform operations under test offer no call for it, and a way to
// keep a thread off the CPU.
#pragma once

#include <cstdint>
#include <string>

// "" when the calling thread runs as a new thread starts on the platform:
// normal priority, on every CPU of the process (here also: normal nice, the
// default slice, the process's timer slack); else what differs.
std::string differs_from_a_new_normal_thread();

// Keeps the calling thread to one CPU it may use. False when it cannot.
bool pin_to_one_cpu();

// The calling thread, as hold_thread names it.
std::uintptr_t this_thread_for_holding();

// Keeps the thread off the CPU, wherever it is, until resume_thread: in a
// signal handler that sleeps on Linux, suspended on Windows. Returns once
// it is held; false when it cannot be. One thread at a time.
bool hold_thread(std::uintptr_t thread);

// Lets a held thread run on. Returns once it has left the hold.
void resume_thread(std::uintptr_t thread);
