#include "load.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "run_program.h"

Load start_load(const LoadProfile& profile, int max_seconds) {
  Load load;
  if (profile.threads == 0) return load;
  const std::string threads = std::to_string(profile.threads);
  // Through the guard (run_guarded_load): the load ends with this process
  // however this process ends, and its process group with it.
  std::vector<std::string> args{"/proc/self/exe", "--guarded-load",
                                std::to_string(getpid()), "--"};
  if (on_path("stress-ng")) {
    for (const std::string& a :
         {std::string("stress-ng"), std::string("--cpu"), threads,
          std::string("--timeout"), std::to_string(max_seconds) + "s",
          std::string("--quiet")}) {
      args.push_back(a);
    }
    for (const auto& a : profile.stress_ng_extra) args.push_back(a);
  } else {
    for (const std::string& a :
         {std::string("/proc/self/exe"), std::string("--spin-load"), threads,
          std::string(profile.bursty ? "1" : "0"),
          std::to_string(max_seconds)}) {
      args.push_back(a);
    }
  }
  // What the guard runs, as a shell would be given it.
  for (std::size_t i = 4; i < args.size(); ++i)
    load.command += (i > 4 ? " " : "") + args[i];
  load.process = start_program(args, {}, ChildStdout::discarded).pid;
  return load;
}

void stop_load(Load& load) {
  if (load.process <= 0) return;
  // The guard made the load a process group of its own: stress-ng's
  // workers go with it.
  kill(-static_cast<pid_t>(load.process), SIGTERM);
  while (waitpid(static_cast<pid_t>(load.process), nullptr, 0) < 0 &&
         errno == EINTR) {
  }
  load.process = -1;
}
