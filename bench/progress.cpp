#include "progress.h"

#include <cstdio>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

Progress::Progress(const Options& o, int runs, std::string prefix)
    : cases_per_run_(static_cast<int>(o.profiles.size())),
      total_(runs * cases_per_run_),
      seconds_(o.seconds),
      routes_((o.callback ? 1 : 0) + (o.event ? 1 : 0)),
      prefix_(std::move(prefix)),
      terminal_(isatty(fileno(stderr)) != 0),
      began_(std::chrono::steady_clock::now()) {}

void Progress::start_case(const CaseOptions& c) {
  ++done_;
  case_name_ =
      std::string(c.realtime ? "real-time" : "no-rt") + ", " + c.condition;
  // Until a case has ended, a case is its turns plus a second of set-up;
  // after that, what the cases so far took.
  const auto elapsed = std::chrono::steady_clock::now() - began_;
  const double per_case =
      done_ > 1 ? std::chrono::duration<double>(elapsed).count() / (done_ - 1)
                : static_cast<double>(seconds_ * (1 + routes_) + 1);
  const double left = per_case * (total_ - done_ + 1);
  const bool minutes = left >= 120;
  std::fprintf(stderr,
               "[tick_bench] %scase %d of %d (%s), about %.0f %s left\n",
               prefix_.c_str(), done_, total_, case_name_.c_str(),
               minutes ? left / 60 : left, minutes ? "min" : "s");
}

void Progress::second(long s) {
  if (!terminal_) return;
  std::fprintf(stderr, "[tick_bench] %s%s: second %ld of %ld\n",
               prefix_.c_str(), where().c_str(), s, seconds_);
}

void Progress::note(const char* what) {
  if (!terminal_) return;
  std::fprintf(stderr, "[tick_bench] %s%s: %s\n", prefix_.c_str(),
               where().c_str(), what);
}

void Progress::hand_to_child() { done_ = total_ - cases_per_run_; }

std::string Progress::where() const {
  return "case " + std::to_string(done_) + " of " + std::to_string(total_) +
         " (" + case_name_ + ")";
}
