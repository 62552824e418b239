// What the contract suite reads of the calling thread's scheduling, where
// the platform operations under test offer no call for it.
#pragma once

#include <string>

// "" when the calling thread runs as a new thread starts on the platform:
// normal priority, on every CPU of the process (here also: normal nice, the
// default slice, the process's timer slack); else what differs.
std::string differs_from_a_new_normal_thread();

// Keeps the calling thread to one CPU it may use. False when it cannot.
bool pin_to_one_cpu();
