#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "load.h"

extern char** environ;

namespace {

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string dirs = path;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

}  // namespace

Load start_load(int max_seconds) {
  const std::string cores = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
  Load load;
  if (on_path("stress-ng")) {
    load.tool = "stress-ng --cpu " + cores;
    load.process = spawn({"stress-ng", "--cpu", cores, "--timeout",
                      std::to_string(max_seconds) + "s", "--quiet"});
  } else {
    load.tool = "tick_bench spinning on " + cores + " cores";
    load.process = spawn({"/proc/self/exe", "--spin-load"});
  }
  return load;
}

void stop_load(Load& load) {
  if (load.process <= 0) return;
  kill(static_cast<pid_t>(load.process), SIGTERM);
  waitpid(static_cast<pid_t>(load.process), nullptr, 0);
  load.process = -1;
}
