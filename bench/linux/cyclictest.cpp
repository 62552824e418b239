#include "cyclictest.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench_platform.h"

extern char** environ;

namespace {

constexpr const char* kCyclictest = "/usr/bin/cyclictest";

struct Child {
  pid_t pid = -1;   // -1: it could not be started
  int output = -1;  // the read end of its standard output
};

// Starts cyclictest with args, without a shell: its standard output on a
// pipe, its standard error thrown away, SIGPIPE at its default and no
// signal blocked whatever this process does. Does not block.
Child start_cyclictest(const std::vector<std::string>& args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null",
                                   O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, pipe_signal;
  sigemptyset(&none);
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child child;
  const int error = posix_spawn(&child.pid, kCyclictest, &actions, &attributes,
                                argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (error != 0) {
    close(out[0]);
    return {};
  }
  child.output = out[0];
  return child;
}

// One line of cyclictest -v -q: "thread: cycle: latency" a wake, into the
// histogram and the wakes; "T: thread (tid) ..." its summary, naming the
// thread. Others (its header) are passed over.
void take_line(const char* line, LatencyHistogram& histogram,
               CyclictestWakes& wakes) {
  int thread = 0;
  unsigned long cycle = 0;
  long long ns = 0;
  long tid = 0;
  if (std::sscanf(line, " %d: %lu: %lld", &thread, &cycle, &ns) == 3) {
    histogram.add(std::chrono::nanoseconds(ns));
    wakes.latency_ns.push_back(ns);
  } else if (std::sscanf(line, "T: %d (%ld)", &thread, &tid) == 2) {
    wakes.tid = tid;
  }
}

// Feeds each line of the child's output to take_line until the output
// ends; an interrupt asks cyclictest to end early, as Ctrl-C at a terminal
// does, and past the deadline it is killed. Closes the output and reaps the
// child: true when it exited with status 0.
bool read_to_end(Child child, std::chrono::steady_clock::time_point deadline,
                 LatencyHistogram& histogram, CyclictestWakes& wakes) {
  std::string pending;
  bool asked_to_end = false, failed = false;
  for (;;) {
    if (interrupted() && !asked_to_end) {
      kill(child.pid, SIGINT);
      asked_to_end = true;
    }
    if (std::chrono::steady_clock::now() > deadline) kill(child.pid, SIGKILL);
    pollfd ready{child.output, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;  // a timeout, or EINTR
    char buffer[4096];
    const ssize_t got = read(child.output, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    failed = got < 0;
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;
         pending.erase(0, end + 1))
      take_line(pending.c_str(), histogram, wakes);
  }
  // After a read error the child may still run: its figures are lost.
  if (failed) kill(child.pid, SIGKILL);
  close(child.output);
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return !failed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool cyclictest_available() { return access(kCyclictest, X_OK) == 0; }

std::optional<CaseResult> run_cyclictest(const CaseOptions& options,
                                         const SchedInfo& service,
                                         std::string& command,
                                         CyclictestWakes* wakes) {
  command.clear();
  if (!cyclictest_available()) return std::nullopt;
  // One wake a loop, each printed in nanoseconds (-v -N): the same
  // resolution as our own figures.
  const auto loops = options.length / std::chrono::milliseconds(1);
  std::vector<std::string> args{kCyclictest,
                                "-m",
                                "-q",
                                "-t",
                                "1",
                                "-i",
                                "1000",
                                "-N",
                                "-v",
                                "-l",
                                std::to_string(loops)};
  if (service.policy == SCHED_FIFO) {
    args.emplace_back("-p");
    args.push_back(std::to_string(service.priority));
  }
  for (const auto& a : args) command += (command.empty() ? "" : " ") + a;
  const Child child = start_cyclictest(args);
  if (child.pid < 0) return std::nullopt;
  // Its loops take the run's length; a few seconds more are its own start.
  const auto deadline = std::chrono::steady_clock::now() + options.length +
                        std::chrono::seconds(5);
  LatencyHistogram histogram;
  CyclictestWakes seen;
  if (!read_to_end(child, deadline, histogram, seen) || histogram.count() == 0)
    return std::nullopt;
  if (wakes != nullptr) *wakes = std::move(seen);

  CaseResult result;
  result.route = "cyclictest";
  result.condition = options.condition;
  result.realtime = options.realtime;
  result.due = static_cast<std::uint64_t>(loops);
  result.delivered = histogram.count();
  result.thread_sched = service.policy == SCHED_FIFO
                            ? "SCHED_FIFO " + std::to_string(service.priority)
                            : "SCHED_OTHER";
  result.take(histogram);
  return result;
}
