/*
 * Tests for the right to real-time scheduling by trying it, and gives that right up by removing
 * the capability and lowering the resource limits.
 */
#include "rights.h"

#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

bool realtime_allowed() {
  bool allowed = false;
  // The attempt runs on its own thread so the caller's scheduling policy stays as it was.
  std::thread probe([&] {
    sched_param param{};
    param.sched_priority = 1;
    allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  });
  probe.join();
  return allowed;
}

bool drop_realtime_rights(unsigned nice_limit) {
  prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) == 0) {
    const unsigned bit = 1u << CAP_SYS_NICE;  // CAP_SYS_NICE is below 32
    data[0].effective &= ~bit;
    data[0].permitted &= ~bit;
    data[0].inheritable &= ~bit;
    syscall(SYS_capset, &header, data);
  }
  const rlimit none{0, 0};
  setrlimit(RLIMIT_RTPRIO, &none);
  const rlimit nice{nice_limit, nice_limit};
  if (setrlimit(RLIMIT_NICE, &nice) != 0) return false;
  // The probe thread starts after capset, so it inherits the reduced capabilities.
  return !realtime_allowed();
}
