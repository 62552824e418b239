// Linked into audited builds of the programs: when the program ends with a
// handle still open, the process exits with status 3 instead of 0.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "linux_layer/handle_table.h"

namespace {

void audit_handles() {
  const std::size_t open = linux_layer::live_handles();
  if (open == 0) return;
  std::fprintf(stderr, "handle audit: %zu handle(s) left open\n", open);
  std::fflush(stdout);
  _exit(3);
}

// Registered before main runs, so it runs after main has returned.
const bool registered = std::atexit(audit_handles) == 0;

}  // namespace
