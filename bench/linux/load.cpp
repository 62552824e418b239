#include "load.h"

#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "run_program.h"

Load start_load(const LoadProfile& profile, int max_seconds) {
  Load load;
  if (profile.threads == 0) return load;
  const std::string threads = std::to_string(profile.threads);
  if (on_path("stress-ng")) {
    std::vector<std::string> args{"stress-ng",
                                  "--cpu",
                                  threads,
                                  "--timeout",
                                  std::to_string(max_seconds) + "s",
                                  "--quiet"};
    if (profile.bursty) {
      for (const char* a : {"--cpu-load", "50", "--cpu-load-slice", "2"})
        args.emplace_back(a);
    }
    load.tool = "stress-ng --cpu " + threads +
                (profile.bursty ? " --cpu-load 50 --cpu-load-slice 2" : "");
    load.process = start_program(args, {}, ChildStdout::discarded).pid;
  } else {
    load.tool = "tick_bench spinning on " + threads + " threads" +
                (profile.bursty ? " in 2 ms bursts" : "");
    load.process = start_program({"/proc/self/exe", "--spin-load", threads,
                                  profile.bursty ? "1" : "0"},
                                 {}, ChildStdout::discarded)
                       .pid;
  }
  return load;
}

void stop_load(Load& load) {
  if (load.process <= 0) return;
  kill(static_cast<pid_t>(load.process), SIGTERM);
  waitpid(static_cast<pid_t>(load.process), nullptr, 0);
  load.process = -1;
}
