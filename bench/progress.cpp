/*
 * Keeps a running account of a benchmark's cases on stderr and estimates the time left. start_case
 * counts a case and restarts its clock, and must come before any status, since the count of done
 * cases is started_ less one. The turn and cyclictest calls then redraw one line through show,
 * which remembers its width so that the next status or finish can blank it. Off a terminal only
 * start_case and note print, as whole lines.
 */
#include "progress.h"

#include <cstdio>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace {

using Seconds = std::chrono::duration<double>;

std::string duration_text(double seconds) {
  char text[32];
  if (seconds >= 120) {
    std::snprintf(text, sizeof text, "%.0f min", seconds / 60);
  } else {
    std::snprintf(text, sizeof text, "%.0f s", seconds);
  }
  return text;
}

}  // namespace

bool stderr_is_terminal() { return isatty(fileno(stderr)) != 0; }

// Members initialise in the class's declaration order: total_ reads cases_per_run_, shown_ reads
// terminal_ and case_began_ reads began_, so each source must stay declared first.
Progress::Progress(const Options& o, int runs, std::string prefix,
                   bool cyclictest)
    : cases_per_run_(static_cast<int>(o.profiles.size())),
      total_(runs * cases_per_run_),
      seconds_(o.seconds),
      // A case is its turns (the floor and each route), the cyclictest
      // pass, and about a second of set-up.
      case_estimate_(static_cast<double>(o.seconds * (1 + (o.callback ? 1 : 0) +
                                                      (o.event ? 1 : 0) +
                                                      (cyclictest ? 1 : 0)) +
                                         1)),
      prefix_(std::move(prefix)),
      terminal_(stderr_is_terminal()),
      shown_(!o.quiet && (terminal_ || o.progress)),
      began_(std::chrono::steady_clock::now()),
      case_began_(began_) {}

// With 4 cases of which 2 took 84 s, 5 s into the third: 42 * 2 - 5 = 79 s left.
double Progress::seconds_left() const {
  const auto now = std::chrono::steady_clock::now();
  const int done = started_ - 1;
  // Until a case has ended, the estimate; after that, what the cases so far
  // took.
  const double per_case =
      done > 0 ? Seconds(case_began_ - began_).count() / done : case_estimate_;
  const double in_case = Seconds(now - case_began_).count();
  const double left = per_case * (total_ - done) - in_case;
  // A case that outlasts the average would otherwise give a negative time.
  return left > 0 ? left : 0;
}

void Progress::show(const std::string& doing) {
  if (!shown_) return;
  const int done = started_ - 1;
  const std::string status = "[tick_bench] " + prefix_ + case_name_ + ": " +
                             doing + "; " + std::to_string(done) + " of " +
                             std::to_string(total_) + " cases done, " +
                             std::to_string(total_ - done) + " left, about " +
                             duration_text(seconds_left()) + " left";
  if (!terminal_) {
    std::fprintf(stderr, "%s\n", status.c_str());
    return;
  }
  // Padded over what the last status left, so no console needs escapes.
  const std::size_t pad =
      status_width_ > status.size() ? status_width_ - status.size() : 0;
  // After an 80-character status, one of 74 gets 6 trailing spaces.
  std::fprintf(stderr, "\r%s%*s", status.c_str(), static_cast<int>(pad), "");
  std::fflush(stderr);
  status_width_ = status.size();
}

void Progress::start_case(const CaseOptions& c) {
  ++started_;
  case_began_ = std::chrono::steady_clock::now();
  // A prefix names the run ("no-rt run: "): the case is then its profile.
  case_name_ =
      prefix_.empty()
          ? std::string(c.realtime ? "real-time" : "no-rt") + ", " + c.condition
          : c.condition;
  if (!terminal_) show("starting");
}

void Progress::turn(long s) {
  if (terminal_)
    show("turn " + std::to_string(s) + " of " + std::to_string(seconds_));
}

void Progress::cyclictest_pass() {
  if (terminal_) show("cyclictest");
}

void Progress::note(const char* what) {
  if (!shown_) return;
  finish();
  std::fprintf(stderr, "[tick_bench] %s%s: %s\n", prefix_.c_str(),
               case_name_.c_str(), what);
}

void Progress::hand_to_child() {
  finish();
  // Counts the parent's runs as done: with 6 cases, 3 a run, started_ becomes 4, so 3 are done.
  started_ = total_ - cases_per_run_ + 1;
}

void Progress::finish() {
  // A zero width means no status is on screen, so repeated calls print nothing.
  if (!shown_ || !terminal_ || status_width_ == 0) return;
  std::fprintf(stderr, "\r%*s\r", static_cast<int>(status_width_), "");
  std::fflush(stderr);
  status_width_ = 0;
}
