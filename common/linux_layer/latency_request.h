// The kernel's CPU wake-up latency request (PM QoS, /dev/cpu_dma_latency):
// while one is held at 0 us, no CPU enters an idle state it cannot leave at
// once, so a sleeping thread wakes as soon as its timer fires.
#pragma once

namespace linux_layer {

// Opens a request for 0 us of wake-up latency and returns its descriptor
// (close-on-exec), or -1 where the device cannot be opened or written (no
// rights, no device, a container). Does not block.
int open_least_latency_request();

// Ends a request open_least_latency_request made; -1 is ignored.
void close_latency_request(int request);

// The period requests' own: hold opens the process's request if it has
// none, release closes it (and is what a forked child calls to drop the
// one it inherited: it only closes). Callers serialize them (under the
// period requests' lock); a request that cannot be held changes nothing.
void hold_latency_request();
void release_latency_request();

}  // namespace linux_layer
