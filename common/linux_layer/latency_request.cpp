#include "latency_request.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

namespace linux_layer {

namespace {

// The request the period requests hold; the kernel drops it with the last
// descriptor on it: at the last release or when the process ends, once a
// forked child has closed its copy.
int held_request = -1;

}  // namespace

int open_least_latency_request() {
  const int fd = open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // The device takes the bound as a binary 32-bit value.
  const std::int32_t least = 0;
  if (write(fd, &least, sizeof least) != static_cast<ssize_t>(sizeof least)) {
    close(fd);
    return -1;
  }
  return fd;
}

void close_latency_request(int request) {
  if (request >= 0) close(request);
}

void hold_latency_request() {
  if (held_request < 0) held_request = open_least_latency_request();
}

void release_latency_request() {
  close_latency_request(held_request);
  held_request = -1;
}

}  // namespace linux_layer
