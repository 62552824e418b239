// Set up once for the whole process, before main, in every program that
// links the layer.
#include <signal.h>

namespace {

// On Windows a write to a pipe whose reader has gone fails; it never ends
// the process. Ignoring SIGPIPE makes such a write fail with EPIPE here too,
// and the output simply ends there.
[[maybe_unused]] const bool sigpipe_ignored =
    signal(SIGPIPE, SIG_IGN) != SIG_ERR;

}  // namespace
