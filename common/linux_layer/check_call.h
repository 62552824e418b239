// Errors of the second tier: a system call that cannot fail and did.
#pragma once

namespace linux_layer {

// Returns when error is 0; otherwise prints call's name and the error on
// standard error and aborts.
void check_call(int error, const char* call);

}  // namespace linux_layer
