#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "linux_layer/scheduling.h"
#include "thread_probe.h"

namespace {

// The main thread's, before main: what the process's threads start with.
struct Start {
  cpu_set_t cpus{};
  long slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  std::uint64_t slice_ns = linux_layer::read_sched(0).slice_ns;
  Start() { sched_getaffinity(0, sizeof cpus, &cpus); }
};
const Start process_start;

// Each thread named for holding, with its kernel thread id.
std::mutex named_mutex;
std::map<std::uintptr_t, pid_t> named_threads;

// Whether the thread is blocked in the kernel ('S' or 'D' in its stat).
bool asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto end_of_name = line.rfind(')');
  if (end_of_name == std::string::npos || end_of_name + 2 >= line.size())
    return false;
  const char state = line[end_of_name + 2];
  return state == 'S' || state == 'D';
}

std::atomic<bool> in_hold{false};
std::atomic<bool> let_go{false};

void nap() {
  const timespec brief{0, 100'000};
  nanosleep(&brief, nullptr);
}

// Runs on the held thread: only async-signal-safe calls.
void hold_here(int /*signal*/) {
  // The handler may interrupt code that is about to read errno, and nanosleep can change it.
  const int saved = errno;
  in_hold.store(true);
  while (!let_go.load()) nap();
  in_hold.store(false);
  errno = saved;
}

}  // namespace

std::string differs_from_a_new_normal_thread() {
  std::string problems;
  const auto s = linux_layer::read_sched(0);
  // Linux keeps nice per thread, so the process id reads the main thread's current value here.
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  if (s.policy != SCHED_OTHER || s.priority != 0)
    problems += "policy " + std::to_string(s.policy) + " priority " +
                std::to_string(s.priority) + "; ";
  if (s.nice != nice) problems += "nice " + std::to_string(s.nice) + "; ";
  if (s.slice_ns != process_start.slice_ns)
    problems += "slice " + std::to_string(s.slice_ns) + " ns; ";
  const long slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  if (slack != process_start.slack)
    problems += "timer slack " + std::to_string(slack) + " ns; ";
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0 ||
      !CPU_EQUAL(&cpus, &process_start.cpus))
    problems += "CPUs " + std::to_string(CPU_COUNT(&cpus)) + " of " +
                std::to_string(CPU_COUNT(&process_start.cpus)) + "; ";
  return problems;
}

bool pin_to_one_cpu() {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(static_cast<std::size_t>(sched_getcpu()), &one);
  return sched_setaffinity(0, sizeof one, &one) == 0;
}

std::uintptr_t this_thread_for_holding() {
  const auto self = static_cast<std::uintptr_t>(pthread_self());
  const std::lock_guard lock(named_mutex);
  named_threads[self] = gettid();
  return self;
}

bool hold_thread(std::uintptr_t thread) {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = hold_here;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGUSR2, &action, nullptr) == 0;
  }();
  if (!installed) return false;
  // Held where a suspended thread would be, blocked in its wait, not amid
  // the few instructions around it (a thread kept from running there, on a
  // busy machine, would take the signal inside them): up to a second.
  pid_t tid = 0;
  {
    const std::lock_guard lock(named_mutex);
    const auto named = named_threads.find(thread);
    if (named != named_threads.end()) tid = named->second;
  }
  for (int naps = 0; tid != 0 && naps < 10'000 && !asleep(tid); ++naps) nap();
  let_go.store(false);
  if (pthread_kill(static_cast<pthread_t>(thread), SIGUSR2) != 0) return false;
  for (int naps = 0; naps < 10'000; ++naps) {
    if (in_hold.load()) return true;
    nap();
  }
  let_go.store(true);
  return false;
}

void resume_thread(std::uintptr_t /*thread*/) {
  let_go.store(true);
  while (in_hold.load()) nap();
}
