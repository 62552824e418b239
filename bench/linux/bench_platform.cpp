/*
 * Runs threads under a chosen scheduling class, starts this program again as a child, and reads
 * the process's costs and the machine's facts from the kernel. A ScheduledThread first asks for
 * its real-time class at creation and falls back to a plain thread; either way scheduled_main
 * applies the settings before the body runs. catch_interrupt turns SIGINT and SIGTERM into a flag,
 * which interrupted reports and run_self passes on to its child. run_guarded ties the process to
 * its parent, gives it its own group and then becomes the given program.
 */
#include "bench_platform.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>

#include "linux_layer/latency_request.h"
#include "linux_layer/scheduling.h"
#include "linux_layer/sleep.h"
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
  // The slice belongs to the fair class, so any other policy is applied without one, even if the
  // SchedInfo carries it.
  if (t.policy != SCHED_OTHER) t.slice_ns = 0;
  linux_layer::apply_sched(0, t);
}

// The new thread works on this object through a pointer: the heap allocation keeps its address
// fixed, and the join in the destructor keeps it alive until the body has returned.
struct ScheduledThread::State {
  SchedInfo sched;
  std::function<void()> body;
  pthread_t thread{};
  bool joinable = false;
};

namespace {

void* scheduled_main(void* state) {
  auto& s = *static_cast<ScheduledThread::State*>(state);
  apply_sched(s.sched);  // the fair class's nice and slice; else unchanged
  s.body();
  return nullptr;
}

// Starts the thread under the real-time class and priority given; false
// when the system refuses that (no right to it, no budget in the cgroup).
bool start_realtime(ScheduledThread::State& s) {
  if (s.sched.policy != SCHED_FIFO && s.sched.policy != SCHED_RR) return false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  sched_param param{};
  param.sched_priority = s.sched.priority;
  // Without PTHREAD_EXPLICIT_SCHED the thread would inherit its creator's class and ignore the
  // policy and priority set here. A refusal shows as a failed pthread_create, which leaves no
  // thread behind, so the constructor can try again with default attributes.
  const bool started =
      pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED) == 0 &&
      pthread_attr_setschedpolicy(&attributes, s.sched.policy) == 0 &&
      pthread_attr_setschedparam(&attributes, &param) == 0 &&
      pthread_create(&s.thread, &attributes, scheduled_main, &s) == 0;
  pthread_attr_destroy(&attributes);
  return started;
}

}  // namespace

ScheduledThread::ScheduledThread(const SchedInfo& sched,
                                 std::function<void()> body)
    : state_(std::make_unique<State>()) {
  state_->sched = sched;
  state_->body = std::move(body);
  if (!start_realtime(*state_)) {
    const int error =
        pthread_create(&state_->thread, nullptr, scheduled_main, state_.get());
    if (error != 0) throw std::system_error(error, std::generic_category());
  }
  // Reached only when one of the two creations succeeded. join clears it, so an explicit join
  // followed by the destructor waits once.
  state_->joinable = true;
}

ScheduledThread::~ScheduledThread() { join(); }

void ScheduledThread::join() {
  if (!state_->joinable) return;
  pthread_join(state_->thread, nullptr);
  state_->joinable = false;
}

// 1 ns is the least that can be asked for, as 0 restores the default slack. It holds for the
// calling thread and is inherited by threads it creates afterwards.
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

// User and system time of all the process's threads together: 1.5 s and 0.25 s give 1,750,000.
double process_cpu_us() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) * 1e6 +
           static_cast<double>(tv.tv_usec);
  };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

long long process_context_switches() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return -1;
  // Voluntary and forced switches are added up; -1 stays free to mean failure.
  return static_cast<long long>(usage.ru_nvcsw) + usage.ru_nivcsw;
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  // statm counts pages: with 4096-byte pages, 500 resident ones are 500 * 4 = 2000 KiB. An
  // unreadable file gives 0.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

bool may_use_realtime() { return realtime_allowed(); }

bool give_up_realtime() { return drop_realtime_rights(); }

// Returns the lines the child printed, also when it was killed at the limit. Its exit status is
// dropped, and an empty result can mean that it did not start or that it printed nothing.
std::vector<std::string> run_self(const std::vector<std::string>& args,
                                  int timeout_seconds) {
  std::vector<std::string> argv{"/proc/self/exe"};
  argv.insert(argv.end(), args.begin(), args.end());
  const StartedProgram child = start_program(argv, {}, ChildStdout::captured);
  if (child.pid < 0) return {};
  const auto limit =
      std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  std::string text;
  bool told = false;
  for (;;) {
    // An interrupt that reached only this process (kill, not the
    // terminal's Ctrl-C) goes on to the child, which then reports the cases
    // it has run.
    if (interrupted() && !told) {
      kill(child.pid, SIGINT);
      told = true;
    }
    // Past the limit this repeats on each pass until the output ends. The pid cannot pass to
    // another process meanwhile, because the child is reaped only after the loop.
    if (std::chrono::steady_clock::now() > limit) kill(child.pid, SIGKILL);
    pollfd ready{child.output_fd, POLLIN, 0};
    // The 200 ms bound brings the loop back to the interrupt and limit checks while the child is
    // silent.
    if (poll(&ready, 1, 200) <= 0) continue;  // a timeout, or EINTR
    char buffer[4096];
    const ssize_t got = read(child.output_fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0 && errno != EINTR) break;
    if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
  }
  close(child.output_fd);
  while (waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return lines_of(text);
}

void end_with_parent(long parent) {
  prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
  // The parent may have ended before the request: then nobody would ask.
  if (getppid() != static_cast<pid_t>(parent)) std::_Exit(1);
}

void run_guarded(long parent, char** argv) {
  end_with_parent(parent);
  // The new group's id is this process's pid and survives the exec, which is what lets stop_load
  // signal the load and its workers with one kill of the negated pid.
  setpgid(0, 0);
  // A load's own chatter (stress-ng's warnings when it is stopped) is not
  // the user's output.
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) dup2(null, STDERR_FILENO);
  // The death signal outlives execvp(2); stress-ng ends its workers on it.
  execvp(argv[0], argv);
}

long own_pid() { return getpid(); }

long own_thread_id() {
  // Cached per thread, so only a thread's first call costs a system call.
  thread_local const long tid = gettid();
  return tid;
}

namespace {

// Written by the signal handler, hence the type; it is never reset, so one interrupt holds for the
// rest of the run.
volatile sig_atomic_t interrupt_seen = 0;

void note_interrupt(int) { interrupt_seen = 1; }

// The preemption model the kernel was built or booted with: PREEMPT_RT
// where /sys/kernel/realtime says so, else the first model uname -v names.
std::string preemption_of(const std::string& build) {
  std::ifstream realtime("/sys/kernel/realtime");
  int rt = 0;
  if (realtime >> rt && rt == 1) return "PREEMPT_RT";
  // The longer names come first, and the space after the last keeps it from matching inside
  // another PREEMPT_ name; it is cut off again before returning.
  for (const char* model : {"PREEMPT_RT", "PREEMPT_DYNAMIC", "PREEMPT "}) {
    if (build.find(model) != std::string::npos) {
      std::string name = model;
      if (name.back() == ' ') name.pop_back();
      return name;
    }
  }
  return build.empty() ? "unknown" : "none named (voluntary or none)";
}

}  // namespace

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (std::size_t c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) cpus.push_back(static_cast<int>(c));
    }
  }
  // Keeps the list from being empty when the affinity cannot be read.
  if (cpus.empty()) cpus.push_back(0);
  return cpus;
}

void catch_interrupt() {
  // sa_flags stays 0, so without SA_RESTART a blocked read returns EINTR and its loop gets to look
  // at the flag.
  struct sigaction action {};
  action.sa_handler = note_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool interrupted() { return interrupt_seen != 0; }

HostFacts host_facts() {
  HostFacts f{"unknown", "unknown", "unknown", "unknown", "unknown"};
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0) f.host = name;
  utsname u{};
  if (uname(&u) == 0) {
    f.kernel = std::string(u.sysname) + " " + u.release;
    f.kernel_version = u.version;
    f.preemption = preemption_of(u.version);
  }
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    // The file repeats this line for each processor; the first one is taken.
    if (line.rfind("model name", 0) == 0 &&
        line.find(':') != std::string::npos) {
      f.cpu_model = line.substr(line.find(':') + 2);
      break;
    }
  }
  return f;
}

bool kill_waits_for_delivery() { return true; }
