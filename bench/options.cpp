#include "options.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "bench_platform.h"
#include "load.h"

namespace {

constexpr const char* kHelp =
    "usage: tick_bench [options]\n"
    "How many ticks of a periodic 1 ms timer reach an application by the\n"
    "callback and the event route, how late and at what CPU cost, against\n"
    "this machine's floor (a thread sleeping to absolute 1 ms deadlines),\n"
    "under load profiles from idle to oversubscribed.\n"
    "\n"
    "options:\n"
    "  --seconds N        length of each case, 1 to 86400 (default 10)\n"
    "  --profiles A,B     load profiles to run (default all: %s)\n"
    "  --routes A,B       routes beside the floor: callback, event (default "
    "both)\n"
    "  --rt-only          only the run with this process's rights\n"
    "  --no-rt            only the run without real-time rights\n"
    "  --json             JSON on stdout instead of the table\n"
    "  --histogram FILE   lateness histograms in 1 us bins, as cyclictest -h\n"
    "  --check            exit 1 when a target is missed\n"
    "  --help             this text\n"
    "  --version          the version and the commit it was built from\n"
    "\n"
    "The no-rt run is a child that has given up real-time scheduling and\n"
    "CAP_SYS_NICE, as an ordinary user runs; it happens only where this\n"
    "process may use real-time scheduling.\n"
    "\n"
    "exit status: 0 ran (targets met or not, without --check); 1 a target\n"
    "was missed (--check); 2 usage error; 3 a result could not be written.\n";

[[noreturn]] void usage_error(const std::string& problem) {
  std::fprintf(stderr,
               "tick_bench: %s\nTry 'tick_bench --help' for more "
               "information.\n",
               problem.c_str());
  std::exit(kExitUsage);
}

// The whole text as a decimal number in [low, high], or a usage error.
long strict_number(std::string_view text, long low, long high,
                   const char* option) {
  long value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low ||
      value > high) {
    usage_error(std::string(option) + ": '" + std::string(text) +
                "' is not a whole number from " + std::to_string(low) + " to " +
                std::to_string(high));
  }
  return value;
}

std::vector<std::string> split(std::string_view list) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    items.emplace_back(list.substr(start, comma - start));
    if (comma == std::string_view::npos) return items;
    start = comma + 1;
  }
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& i : items) text += (text.empty() ? "" : ",") + i;
  return text;
}

// The internal modes: a load's guard, and the spinning load itself.
void run_internal_mode(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--guarded-load" && argc > 4 &&
      std::string_view(argv[3]) == "--") {
    run_guarded(strict_number(argv[2], 1, 1L << 30, "--guarded-load"),
                argv + 4);
    std::exit(127);  // nothing to run
  }
  if (mode == "--spin-load" && argc == 5) {
    spin(static_cast<unsigned>(strict_number(argv[2], 1, 4096, mode.data())),
         strict_number(argv[3], 0, 1, mode.data()) != 0,
         static_cast<int>(strict_number(argv[4], 1, 1L << 24, mode.data())));
  }
}

}  // namespace

Options parse_options(int argc, char** argv,
                      const std::vector<std::string>& profile_names) {
  run_internal_mode(argc, argv);
  Options o;
  o.profiles = profile_names;
  for (int i = 0; i < argc; ++i) o.command_line.emplace_back(argv[i]);
  bool only_rt = false, only_no_rt = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usage_error(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--help") {
      std::printf(kHelp, joined(profile_names).c_str());
      std::exit(std::fflush(stdout) == 0 ? 0 : kExitOutputFailed);
    } else if (arg == "--version") {
      std::printf("tick_bench %s (commit %s)\n", TICK_VERSION, TICK_COMMIT);
      std::exit(std::fflush(stdout) == 0 ? 0 : kExitOutputFailed);
    } else if (arg == "--seconds") {
      o.seconds =
          static_cast<int>(strict_number(value(), 1, 86400, "--seconds"));
    } else if (arg == "--profiles") {
      o.profiles = split(value());
      for (const auto& p : o.profiles) {
        bool known = false;
        for (const auto& n : profile_names) known = known || n == p;
        if (!known)
          usage_error("--profiles: no profile '" + p + "' (there are " +
                      joined(profile_names) + ")");
      }
    } else if (arg == "--routes") {
      o.callback = o.event = false;
      for (const auto& r : split(value())) {
        if (r == "callback") {
          o.callback = true;
        } else if (r == "event") {
          o.event = true;
        } else {
          usage_error("--routes: no route '" + r + "' (callback, event)");
        }
      }
    } else if (arg == "--rt-only") {
      only_rt = true;
    } else if (arg == "--no-rt") {
      only_no_rt = true;
    } else if (arg == "--json") {
      o.json = true;
    } else if (arg == "--histogram") {
      o.histogram = value();
      if (o.histogram.empty()) usage_error("--histogram needs a file name");
    } else if (arg == "--check") {
      o.check = true;
    } else if (arg == "--without-realtime-child") {
      o.child = true;
      o.parent =
          strict_number(value(), 1, 1L << 30, "--without-realtime-child");
    } else {
      usage_error("unknown argument '" + std::string(arg) + "'");
    }
  }
  if (only_rt && only_no_rt)
    usage_error("--rt-only and --no-rt exclude each other");
  o.realtime_run = !only_no_rt;
  o.no_rt_run = !only_rt;
  return o;
}

std::vector<std::string> chosen_routes(const Options& o) {
  std::vector<std::string> routes;
  if (o.callback) routes.emplace_back("callback");
  if (o.event) routes.emplace_back("event");
  return routes;
}

std::vector<std::string> child_arguments(const Options& o) {
  std::vector<std::string> args{"--seconds", std::to_string(o.seconds),
                                "--profiles", joined(o.profiles)};
  if (const auto routes = chosen_routes(o); !routes.empty()) {
    args.emplace_back("--routes");
    args.push_back(joined(routes));
  }
  args.emplace_back("--without-realtime-child");
  args.push_back(std::to_string(own_pid()));
  return args;
}
