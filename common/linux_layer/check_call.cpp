/*
 * Ends the process when a call reports failure.
 */
#include "check_call.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace linux_layer {

void check_call(int error, const char* call) {
  if (error == 0) return;
  // Decodes error itself, not errno: pass the error number, never -1.
  std::fprintf(stderr, "%s failed: %s\n", call, std::strerror(error));
  std::abort();
}

}  // namespace linux_layer
