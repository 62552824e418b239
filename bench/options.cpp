/*
 * Turns the command line into an Options, or ends the process with a message and an exit status.
 * Two internal modes are picked out of the raw arguments first; the rest goes to a CLI11 parser
 * whose options write straight into the Options fields, with a few locals for choices that need
 * translating afterwards. A subcommand records itself through a callback that sets the command.
 * The reverse path is here too: child_arguments() writes chosen settings back as arguments, which
 * the child reads with this same parser, so the spellings on both sides must agree.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "bench_platform.h"
#include "latency_histogram.h"
#include "load.h"
#include "tick_commit.h"

namespace {

constexpr const char* kDescription =
    "How many ticks of a periodic 1 ms timer reach an application by the\n"
    "callback and the event route, how late and at what CPU cost, against\n"
    "this machine's floor (a thread sleeping to absolute 1 ms deadlines),\n"
    "under load profiles from idle to oversubscribed.";

constexpr const char* kFooter =
    "The no-rt run is a child that has given up real-time scheduling and\n"
    "CAP_SYS_NICE, as an ordinary user runs; it happens only where this\n"
    "process may use real-time scheduling.\n"
    "\n"
    "exit status: 0 ran (targets met or not, without --check); 1 a target\n"
    "was missed (--check), or compare --fail-on-regression found a figure\n"
    "worse beyond its interval; 2 usage error, or a result compare cannot\n"
    "read; 3 a result could not be written; 130 interrupted (Ctrl-C), after\n"
    "the cases already run were reported.";

// command: the subcommand whose help to point to ("compare "), or "".
[[noreturn]] void usage_error(const std::string& problem,
                              const std::string& command = "") {
  // The command carries its own trailing space: "compare " gives 'tick_bench compare --help', and
  // "" gives 'tick_bench --help'.
  std::fprintf(stderr,
               "tick_bench: %s\nTry 'tick_bench %s--help' for more "
               "information.\n",
               problem.c_str(), command.c_str());
  std::exit(kExitUsage);
}

// The whole text as a decimal number in [low, high], or a usage error.
long strict_number(std::string_view text, long low, long high,
                   const char* option) {
  long value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit, so "12ms" yields 12 with end at the
  // 'm'; comparing end with the end of the text refuses it. Empty text and a number too big for
  // long come back as an error, with value still 0.
  if (error != std::errc() || end != text.data() + text.size() || value < low ||
      value > high) {
    usage_error(std::string(option) + ": '" + std::string(text) +
                "' is not a whole number from " + std::to_string(low) + " to " +
                std::to_string(high));
  }
  return value;
}

// The internal modes: a load's guard, and the spinning load itself. Their
// arguments after "--" belong to the load, so they are read before the
// parser sees them.
void run_internal_mode(int argc, char** argv) {
  // Returns when neither mode matches, and the arguments then go on to the parser.
  const std::string_view mode = argc > 1 ? argv[1] : "";
  // The shape is --guarded-load N -- PROGRAM ARGS. More than four arguments means that argv[4],
  // the program, exists; argv ends in a null pointer, so argv + 4 is itself a null-ended argument
  // list.
  if (mode == "--guarded-load" && argc > 4 &&
      std::string_view(argv[3]) == "--") {
    run_guarded(strict_number(argv[2], 1, 1L << 30, "--guarded-load"),
                argv + 4);
    std::exit(127);  // nothing to run
  }
  // The three values are threads, bursty as 0 or 1, and seconds. spin() does not return, so no
  // exit follows it. mode.data() can serve as a C string because the view covers the whole of
  // argv[1], terminator included.
  if (mode == "--spin-load" && argc == 5) {
    spin(static_cast<unsigned>(strict_number(argv[2], 1, 4096, mode.data())),
         strict_number(argv[3], 0, 1, mode.data()) != 0,
         static_cast<int>(strict_number(argv[4], 1, 1L << 24, mode.data())));
  }
}

// Text that is a whole decimal number; the range is checked after it.
CLI::Validator whole_number() {
  // CLI11 takes an empty string as a pass and other text as the complaint. "0x10" is refused
  // because reading stops at the 'x', and so is a number too big for long.
  return {[](const std::string& text) {
            long value = 0;
            const auto [end, error] =
                std::from_chars(text.data(), text.data() + text.size(), value);
            return error == std::errc() && end == text.data() + text.size()
                       ? std::string()
                       : "'" + text + "' is not a number";
          },
          "NUMBER"};
}

CLI::Validator file_name() {
  return {[](const std::string& name) {
            return name.empty() ? std::string("needs a file name")
                                : std::string();
          },
          "FILE"};
}

void add_run_options(CLI::App& app, Options& o, bool& only_rt, bool& only_no_rt,
                     std::vector<std::string>& routes,
                     const std::vector<std::string>& profile_names) {
  app.add_option("-s,--seconds", o.seconds, "length of each case")
      ->check(whole_number())
      ->check(CLI::Range(1, 86400))
      ->capture_default_str();
  // The list already holds all the names when parsing starts; giving the option replaces them, and
  // leaving it out keeps them. The delimiter splits one argument such as "a,b" into two names,
  // which are then checked one by one.
  app.add_option(
         "-p,--profiles", o.profiles,
         "load profiles to run (default all: " + joined(profile_names) + ")")
      ->delimiter(',')
      ->check(CLI::IsMember(profile_names));
  app.add_option("-r,--routes", routes,
                 "routes beside the floor: callback, event (default both)")
      ->delimiter(',')
      ->check(CLI::IsMember({"callback", "event"}));
  // The pointer is kept so that the next flag can exclude this one. Giving both is a usage error,
  // which is why parse_options() cannot end up with both runs switched off.
  auto* rt = app.add_flag("--rt-only", only_rt,
                          "only the run with real-time rights (refused "
                          "without them)");
  app.add_flag("--no-rt", only_no_rt, "only the run without real-time rights")
      ->excludes(rt);
  app.add_flag("--json", o.json, "JSON on stdout instead of the table");
  auto* histogram =
      app.add_option("--histogram", o.histogram,
                     "lateness histograms in 1 us bins, as cyclictest -h "
                     "writes")
          ->check(file_name());
  app.add_option("--histogram-bins", o.histogram_bins,
                 "the histogram's 1 us bins; a later delivery counts as an "
                 "overflow")
      ->check(whole_number())
      ->check(CLI::Range(std::size_t{1}, LatencyHistogram::kMicrosecondRange))
      ->type_name("N")
      ->needs(histogram)
      ->capture_default_str();
  app.add_option("--export-json", o.export_json, "the JSON result to FILE")
      ->check(file_name());
  app.add_option("--export-csv", o.export_csv, "one CSV row a case to FILE")
      ->check(file_name());
  app.add_option("--export-markdown", o.export_markdown,
                 "the cases as a Markdown table to FILE")
      ->check(file_name());
  app.add_flag("--check", o.check, "exit 1 when a target is missed");
  auto* explain = app.add_flag(
      "--explain", o.explain,
      "Linux, as root: trace every other turn through the kernel's events "
      "(a tracefs instance of its own) and split each tick's lateness into "
      "timer interrupt, wake to run and our code; name what held each late "
      "tick up");
  app.add_option("--explain-above", o.explain_above_us,
                 "with --explain: detail each tick later than US "
                 "(default: each case's p99.9)")
      ->type_name("US")
      ->check(CLI::Range(0.0, 1e6))
      ->needs(explain);
  // An empty group keeps an option out of the help text while it still parses.
  app.add_option("--explain-record", o.explain_record)
      ->group("")
      ->check(file_name())
      ->needs(explain);
  auto* quiet = app.add_flag("-q,--quiet", o.quiet, "no progress on stderr");
  app.add_flag("--progress", o.progress,
               "progress on stderr even when it is not a terminal")
      ->excludes(quiet);
  // Zero is out of range here, which leaves it free to mean that no parent was given;
  // parse_options() derives the child flag from that.
  app.add_option("--without-realtime-child", o.parent)
      ->group("")
      ->check(CLI::Range(1L, 1L << 30));
}

void add_compare(CLI::App& app, Options& o) {
  auto* compare = app.add_subcommand(
      "compare",
      "two results side by side: each figure's two values, their ratio, "
      "and whether it moved beyond the two runs' own intervals");
  compare->add_option("BEFORE", o.compare.before, "the earlier result (JSON)")
      ->required();
  compare->add_option("AFTER", o.compare.after, "the later result (JSON)")
      ->required();
  compare->add_flag("--json", o.compare.json,
                    "JSON on stdout instead of the table");
  compare->add_flag("--fail-on-regression", o.compare.fail_on_regression,
                    "exit 1 when a figure got worse beyond its interval");
  compare
      ->add_option("--export-markdown", o.compare.export_markdown,
                   "the rows as a Markdown table to FILE")
      ->check(file_name());
  // Runs during parsing, and only if the subcommand was given; otherwise the command keeps its
  // default. It holds a reference, so the Options must outlive the parse.
  compare->callback([&o] { o.command = Command::compare; });
}

// Several names repeat those of the main command but fill fields of their own: --json before the
// word scale sets o.json, after it o.scale.json.
void add_scale(CLI::App& app, Options& o) {
  auto* scale =
      app.add_subcommand("scale", "the timer service with many timers at once");
  scale->add_option("--counts", o.scale.counts, "timers at once, one case each")
      ->delimiter(',')
      ->check(whole_number())
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  scale->add_option("-s,--seconds", o.scale.seconds, "length of each case")
      ->check(whole_number())
      ->check(CLI::Range(1, 86400))
      ->capture_default_str();
  scale->add_flag("--json", o.scale.json,
                  "JSON on stdout instead of the table");
  scale->add_flag("--check", o.scale.check, "exit 1 when a target is missed");
  auto* quiet =
      scale->add_flag("-q,--quiet", o.scale.quiet, "no progress on stderr");
  scale
      ->add_flag("--progress", o.scale.progress,
                 "progress on stderr even when it is not a terminal")
      ->excludes(quiet);
  scale->callback([&o] { o.command = Command::scale; });
}

// Prints what --help or --version asked for and exits 0, or the parser's
// complaint, pointing to the help of the subcommand it is in, and exits 2.
[[noreturn]] void end_parse(const CLI::App& app, const CLI::ParseError& e) {
  // CLI11 reports --help and --version as exceptions too, with exit code 0, so a nonzero code
  // marks a real mistake.
  if (e.get_exit_code() != 0) {
    // These are the subcommands met while parsing, not those registered.
    const auto in = app.get_subcommands();
    usage_error(e.what(), in.empty() ? "" : in.front()->get_name() + " ");
  }
  if (dynamic_cast<const CLI::CallForVersion*>(&e) != nullptr) {
    std::printf("tick_bench %s (commit %s)\n", TICK_VERSION, TICK_COMMIT);
  } else {
    // With a subcommand parsed, help() gives the help of that subcommand.
    std::fputs(app.help().c_str(), stdout);
  }
  // Output is buffered, so a failed write may show up no earlier than the flush; checking here
  // keeps a full disk from passing as success.
  std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout)
                ? kExitRan
                : kExitOutputFailed);
}

}  // namespace

std::string joined(const std::vector<std::string>& items) {
  // The comma goes in front of an item once there is text before it: two items a and b give "a,b",
  // and an empty list gives "".
  std::string text;
  for (const auto& i : items) text += (text.empty() ? "" : ",") + i;
  return text;
}

Options parse_options(int argc, char** argv,
                      const std::vector<std::string>& profile_names) {
  // Must precede the parser, which would take a load's own arguments for options of this program.
  run_internal_mode(argc, argv);
  Options o;
  // Set before parsing, as this is the default that --profiles overrides.
  o.profiles = profile_names;
  for (int i = 0; i < argc; ++i) o.command_line.emplace_back(argv[i]);
  bool only_rt = false, only_no_rt = false;
  std::vector<std::string> routes{"callback", "event"};
  CLI::App app(kDescription, "tick_bench");
  app.footer(kFooter);
  // CLI11 reads /x as an option on Windows by default; a path is a path.
  app.allow_windows_style_options(false);
  // The flag serves to raise CallForVersion; end_parse() composes the text that is printed.
  app.set_version_flag("-V,--version", "");
  // No subcommand at all is valid and means the benchmark run.
  app.require_subcommand(0, 1);
  add_run_options(app, o, only_rt, only_no_rt, routes, profile_names);
  add_compare(app, o);
  add_scale(app, o);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    end_parse(app, e);
  }
  if (o.profiles.empty()) usage_error("--profiles: no profile named");
  // Both start false and are rebuilt from the names: the default list turns both on, while
  // "--routes event" leaves callback off. A name given twice changes nothing.
  o.callback = o.event = false;
  for (const auto& r : routes) {
    o.callback = o.callback || r == "callback";
    o.event = o.event || r == "event";
  }
  o.scale.command_line = o.command_line;
  o.child = o.parent != 0;
  o.rt_only = only_rt;
  // The flags cross over: --no-rt drops the real-time run and --rt-only drops the other. With
  // neither flag both runs are asked for.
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

// Passes on what shapes the measurement and its progress display. Exports, --check and --explain
// stay behind, since the parent merges the child's cases with its own before it judges and writes
// them.
std::vector<std::string> child_arguments(const Options& o) {
  std::vector<std::string> args{"--seconds", std::to_string(o.seconds),
                                "--profiles", joined(o.profiles)};
  if (const auto routes = chosen_routes(o); !routes.empty())
    args.push_back("--routes=" + joined(routes));
  if (o.quiet) args.emplace_back("--quiet");
  if (o.progress) args.emplace_back("--progress");
  // This option makes the new process a child: its parser stores the id as the parent, and main()
  // then takes the child's path instead of starting another full benchmark.
  args.emplace_back("--without-realtime-child");
  args.push_back(std::to_string(own_pid()));
  return args;
}
