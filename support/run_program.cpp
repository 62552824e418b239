/*
 * Runs child programs with a chosen fate for their standard output and collects what they print;
 * small helpers search PATH, split lines and read files. run_program calls start_program, which
 * creates the pipes, has wire_stdout describe the child's descriptors and launches through spawn.
 * It gets back a pid and the pipe's read end, drains and closes that end, then reaps the child
 * under the same deadline. Whoever calls start_program directly is left to do both.
 */
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

// The result points into the strings' own buffers, so the vector must outlive it and stay
// unchanged. The closing null marks the end of the list for exec.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Wires the child's standard output as out says: out_pipe carries it when
// captured, gone_write is the write end of a pipe with no reader. Uncaptured,
// the child still holds out_pipe's write end, so a read of the other end
// ends when the child does.
void wire_stdout(posix_spawn_file_actions_t& actions, ChildStdout out,
                 const int out_pipe[2], int gone_write) {
  switch (out) {
    case ChildStdout::captured:
    case ChildStdout::reader_leaves_after_a_line:
      posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
      posix_spawn_file_actions_addclose(&actions, out_pipe[1]);
      break;
    case ChildStdout::closed:
      posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
      break;
    case ChildStdout::full_device:
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full",
                                       O_WRONLY, 0);
      break;
    case ChildStdout::broken_pipe:
      posix_spawn_file_actions_adddup2(&actions, gone_write, STDOUT_FILENO);
      posix_spawn_file_actions_addclose(&actions, gone_write);
      break;
    case ChildStdout::discarded:
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                       O_WRONLY, 0);
      break;
  }
  // If the child kept the read end, the pipe would still have a reader after the parent closed its
  // own, and the child's writes would not fail with a broken pipe.
  if (out_pipe[0] != -1)
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
}

// posix_spawnp with this environment plus extra_env, SIGPIPE at its
// default: an ignored one would be inherited through exec and hide what
// the child does by itself. The error number, or 0.
int spawn(pid_t& pid, const std::vector<std::string>& argv_in,
          const std::vector<std::string>& extra_env,
          const posix_spawn_file_actions_t& actions) {
  std::vector<std::string> argv = argv_in;
  std::vector<std::string> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.emplace_back(*e);
  envp.insert(envp.end(), extra_env.begin(), extra_env.end());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  auto argv_p = pointers(argv);
  auto envp_p = pointers(envp);
  const int error = posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes,
                                 argv_p.data(), envp_p.data());
  posix_spawnattr_destroy(&attributes);
  return error;
}

}  // namespace

StartedProgram start_program(const std::vector<std::string>& argv,
                             const std::vector<std::string>& extra_env,
                             ChildStdout child_stdout) {
  StartedProgram started;
  int out[2] = {-1, -1};
  if (child_stdout != ChildStdout::discarded && pipe(out) != 0) return started;
  int gone[2] = {-1, -1};  // a pipe without reader, for broken_pipe
  if (child_stdout == ChildStdout::broken_pipe) {
    if (pipe(gone) != 0) {
      close(out[0]);
      close(out[1]);
      return started;
    }
    // Closed before the spawn, so the child's first write already finds no reader.
    close(gone[0]);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  wire_stdout(actions, child_stdout, out, gone[1]);
  const int error = spawn(started.pid, argv, extra_env, actions);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end left open, reading would never reach end of file, even after the
  // child exits.
  if (out[1] != -1) close(out[1]);
  if (gone[1] != -1) close(gone[1]);
  if (error != 0) {
    if (out[0] != -1) close(out[0]);
    // A failed posix_spawnp leaves the pid unspecified; run_program tests for -1.
    started.pid = -1;
    return started;
  }
  started.output_fd = out[0];
  return started;
}

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  const std::string dirs = path;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    // The last directory has no colon after it: find gives npos and min cuts that to the size. For
    // "/bin:/opt" the ends are 4 and 9, and start then becomes 10, past the size of 9, which stops
    // the loop.
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

ProgramRun run_program(const std::string& path,
                       const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env,
                       int timeout_seconds, ChildStdout child_stdout) {
  ProgramRun run;
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  const StartedProgram started = start_program(argv, extra_env, child_stdout);
  if (started.pid == -1) return run;
  const pid_t pid = started.pid;
  const int output = started.output_fd;

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  while (output != -1) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so 0.4 ms left counts as 0 and is a timeout.
    if (left.count() <= 0) {
      run.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fd{output, POLLIN, 0};
    // A poll that times out or is interrupted by a signal goes back to the deadline check above.
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const bool one_line =
        child_stdout == ChildStdout::reader_leaves_after_a_line;
    // Byte by byte when the reader leaves after a line, so it takes no more.
    const ssize_t n = read(output, buffer, one_line ? 1 : sizeof buffer);
    if (n <= 0) break;
    run.stdout_bytes.append(buffer, static_cast<std::size_t>(n));
    if (one_line && buffer[0] == '\n') break;
  }
  // Closing before the wait lets a child that is still writing find its reader gone.
  if (output != -1) close(output);
  // The output may end before the child does (a reader that left): wait
  // for it within the same deadline.
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    // The flag keeps the kill to one; later rounds only wait to reap the child.
    if (!run.timed_out && std::chrono::steady_clock::now() >= deadline) {
      run.timed_out = true;
      kill(pid, SIGKILL);
    }
    usleep(10000);
  }
  // A child ended by a signal, SIGKILL included, leaves exit_status at its initial value.
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  return run;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  // Text after the last newline is dropped: "a\n\nb" gives "a" and an empty line, without "b".
  for (auto end = text.find('\n'); end != std::string::npos;
       start = end + 1, end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}
