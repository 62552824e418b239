// What a forked child keeps of the layer. Only the forking thread comes
// along, and, as with POSIX timers, no timer: the child starts with none.
#pragma once

namespace linux_layer {

// How many forks lie between the process that first ran the layer and this
// one: 0 there, one more in each child. Objects note it when made and treat
// what they hold from an older generation as gone. Does not block.
unsigned fork_generation();

// Runs reset in every child, in the forking thread, before fork returns
// there: the place to give a child fresh locks and empty tables. Call once
// for each reset, from static initialisation or under a once-flag.
void on_fork_child(void (*reset)());

}  // namespace linux_layer
