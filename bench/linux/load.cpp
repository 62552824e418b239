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

Load start_load(const LoadProfile& profile, int max_seconds) {
  Load load;
  if (profile.threads == 0) return load;
  const std::string threads = std::to_string(profile.threads);
  if (on_path("stress-ng")) {
    std::vector<std::string> args{"stress-ng", "--cpu", threads, "--timeout",
                                  std::to_string(max_seconds) + "s", "--quiet"};
    if (profile.bursty) {
      for (const char* a : {"--cpu-load", "50", "--cpu-load-slice", "2"}) args.emplace_back(a);
    }
    load.tool = "stress-ng --cpu " + threads +
                (profile.bursty ? " --cpu-load 50 --cpu-load-slice 2" : "");
    load.process = spawn(std::move(args));
  } else {
    load.tool = "tick_bench spinning on " + threads + " threads" +
                (profile.bursty ? " in 2 ms bursts" : "");
    load.process = spawn({"/proc/self/exe", "--spin-load", threads, profile.bursty ? "1" : "0"});
  }
  return load;
}

void stop_load(Load& load) {
  if (load.process <= 0) return;
  kill(static_cast<pid_t>(load.process), SIGTERM);
  waitpid(static_cast<pid_t>(load.process), nullptr, 0);
  load.process = -1;
}
