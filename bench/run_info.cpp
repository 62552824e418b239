/*
 * Collects the facts that identify a run and formats its times, CPU lists and labels. describe_run
 * extends describe_tool_and_host, which stamps start_time when called, so the call belongs before
 * the first case; the end time and duration are left for the caller.
 */
#include "run_info.h"

#include <ctime>
#include <thread>

#include "bench_platform.h"
#include "tick_commit.h"

namespace {

// Clang defines __GNUC__ as well, so it has to be tested first.
std::string compiler() {
#if defined(__clang__)
  return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("gcc ") + __VERSION__;
#else
  return "unknown";
#endif
}

}  // namespace

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string cpu_list(const std::vector<int>& cpus) {
  std::string text;
  // Expects ascending CPUs. For {0,1,2,3,8}, j runs from 0 to index 3 and gives "0-3", then i = 4
  // adds ",8". No CPUs give an empty string.
  for (std::size_t i = 0; i < cpus.size();) {
    std::size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!text.empty()) text += ',';
    text += std::to_string(cpus[i]);
    if (j > i) {
      text += '-';
      text += std::to_string(cpus[j]);
    }
    i = j + 1;
  }
  return text;
}

std::string run_label(bool realtime) { return realtime ? "realtime" : "no-rt"; }

RunInfo describe_tool_and_host() {
  RunInfo info;
  info.tool_version = TICK_VERSION;
  info.commit = TICK_COMMIT;
  info.compiler = compiler();
  info.build_type = TICK_BUILD_TYPE;
  const HostFacts host = host_facts();
  info.host = host.host;
  info.kernel = host.kernel;
  info.kernel_version = host.kernel_version;
  info.preemption = host.preemption;
  info.cpu_model = host.cpu_model;
  info.cpu_count = std::thread::hardware_concurrency();
  info.cpus = allowed_cpus();
  info.start_time = utc_now();
  return info;
}

RunInfo describe_run(const Options& o, bool realtime) {
  RunInfo info = describe_tool_and_host();
  info.seconds = o.seconds;
  info.realtime_allowed = realtime;
  info.command_line = o.command_line;
  info.profiles = o.profiles;
  info.routes = chosen_routes(o);
  // Without real-time rights the flags are true and false whatever the options ask; with them,
  // each follows its own option.
  info.runs_realtime = o.realtime_run || !realtime;
  info.runs_no_rt = realtime && o.no_rt_run;
  info.histogram = o.histogram;
  info.check = o.check;
  return info;
}
