// What the benchmark needs of the system beyond the timer operations: one
// implementation for Linux, one for Windows, chosen by the build.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// A thread's scheduling. Linux: policy, real-time priority, nice value and
// the normal class's slice; Windows: the thread priority level, in priority.
struct SchedInfo {
  int policy = 0;
  int priority = 0;
  int nice = 0;
  unsigned long long slice_ns = 0;
  std::string label() const;
};

// The calling thread's scheduling. Does not block.
SchedInfo current_sched();

// Gives the calling thread that scheduling, as far as it is allowed.
void apply_sched(const SchedInfo& sched);

// A thread that runs body under that scheduling from its first instruction:
// Linux creates it real-time where the scheduling is real-time and allowed,
// so no ordinary work holds its start off, and applies the rest (nice,
// slice) inside; Windows applies it inside. Throws std::system_error when no
// thread can start; the destructor joins.
class ScheduledThread {
 public:
  ScheduledThread(const SchedInfo& sched, std::function<void()> body);
  ScheduledThread(const ScheduledThread&) = delete;
  ScheduledThread& operator=(const ScheduledThread&) = delete;
  ~ScheduledThread();
  // Blocks until body has returned; then does nothing more.
  void join();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Asks for the least timer slack the system has for the calling thread.
void use_least_timer_slack();

// Asks the system for its least wake-up latency until the request is
// closed; -1 where it cannot be had. Linux: the PM QoS request at 0 us, as
// a held timer period makes; Windows: timeBeginPeriod(1). Does not block.
int open_wake_latency_request();
void close_wake_latency_request(int request);

// Blocks until the monotonic clock reaches deadline.
void sleep_until(std::chrono::steady_clock::time_point deadline);

// User plus system CPU time of the whole process so far, in us.
double process_cpu_us();

// Context switches of the whole process so far, voluntary and involuntary;
// -1 where the system does not count them (Windows). Does not block.
long long process_context_switches();

// The process's resident set now, in KiB.
long resident_kib();

// Whether this process may use real-time scheduling; giving it up for good
// (false when it cannot be given up).
bool may_use_realtime();
bool give_up_realtime();

// Runs this program again with args and returns the lines it printed.
// Blocks until it has ended, or is killed after timeout_seconds.
std::vector<std::string> run_self(const std::vector<std::string>& args,
                                  int timeout_seconds);

// In a child the benchmark started: asks for SIGTERM when the parent (pid
// parent) ends, and ends at once if it already has, so nothing outlives a
// benchmark killed any way. Linux: PR_SET_PDEATHSIG; Windows: nothing (its
// load ends with its time limit).
void end_with_parent(long parent);

// The guard of a load: end_with_parent(parent), a process group of its own,
// then argv (null-ended) replaces it. Returns only when that fails.
void run_guarded(long parent, char** argv);

// The CPUs this process may run on, ascending: its affinity (Linux:
// sched_getaffinity; Windows: the process affinity mask). Never empty: one
// CPU 0 where the system does not tell. Does not block.
std::vector<int> allowed_cpus();

// From here on Ctrl-C (SIGINT, SIGTERM; a console's Ctrl-C or Ctrl-Break)
// only raises a flag, which interrupted() reads. Does not block.
void catch_interrupt();
bool interrupted();

// This process's id; the calling thread's (read once a thread). Does not
// block.
long own_pid();
long own_thread_id();

// Where a run happened, for the record: host name, kernel (or system)
// release and build, the kernel's preemption model (PREEMPT_RT,
// PREEMPT_DYNAMIC, PREEMPT, ...), CPU model. "unknown" where the system
// does not tell.
struct HostFacts {
  std::string host, kernel, kernel_version, preemption, cpu_model;
};
HostFacts host_facts();

// Whether timeKillEvent returns only once a delivery in progress has ended:
// our layer's does, Windows' does not.
bool kill_waits_for_delivery();
