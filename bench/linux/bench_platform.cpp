#include "bench_platform.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "linux_layer/latency_request.h"
#include "linux_layer/scheduling.h"
#include "linux_layer/sleep_until.h"
#include "rights.h"
#include "run_program.h"

std::string SchedInfo::label() const {
  if (policy == SCHED_FIFO) return "SCHED_FIFO " + std::to_string(priority);
  if (policy == SCHED_RR) return "SCHED_RR " + std::to_string(priority);
  std::string text = "SCHED_OTHER nice " + std::to_string(nice);
  if (slice_ns == linux_layer::kShortestSliceNs) text += " slice 0.1ms";
  return text;
}

SchedInfo current_sched() {
  const linux_layer::ThreadSched t = linux_layer::read_sched(0);
  return SchedInfo{t.policy, t.priority, t.nice, t.slice_ns};
}

void apply_sched(const SchedInfo& s) {
  linux_layer::ThreadSched t{s.policy, s.priority, s.nice, s.slice_ns};
  if (t.policy != SCHED_OTHER) t.slice_ns = 0;
  linux_layer::apply_sched(0, t);
}

void use_least_timer_slack() { prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

int open_wake_latency_request() {
  return linux_layer::open_least_latency_request();
}

void close_wake_latency_request(int request) {
  linux_layer::close_latency_request(request);
}

void sleep_until(std::chrono::steady_clock::time_point deadline) {
  linux_layer::sleep_until(deadline);
}

double process_cpu_us() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) * 1e6 +
           static_cast<double>(tv.tv_usec);
  };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

bool may_use_realtime() { return realtime_allowed(); }

bool give_up_realtime() { return drop_realtime_rights(); }

std::vector<std::string> run_self(const std::vector<std::string>& args,
                                  int timeout_seconds) {
  return lines_of(
      run_program("/proc/self/exe", args, {}, timeout_seconds).stdout_bytes);
}

void end_with_parent(long parent) {
  prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
  // The parent may have ended before the request: then nobody would ask.
  if (getppid() != static_cast<pid_t>(parent)) std::_Exit(1);
}

void run_guarded(long parent, char** argv) {
  end_with_parent(parent);
  setpgid(0, 0);
  // The death signal outlives execvp(2); stress-ng ends its workers on it.
  execvp(argv[0], argv);
}

long own_pid() { return getpid(); }

HostFacts host_facts() {
  HostFacts f{"unknown", "unknown", "unknown"};
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0) f.host = name;
  utsname u{};
  if (uname(&u) == 0) f.kernel = std::string(u.sysname) + " " + u.release;
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0 &&
        line.find(':') != std::string::npos) {
      f.cpu_model = line.substr(line.find(':') + 2);
      break;
    }
  }
  return f;
}

bool kill_waits_for_delivery() { return true; }
