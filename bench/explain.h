// Why a tick came late: each delivery's lateness split, from the kernel's
// own trace events, into the timer interrupt (due time to the expiry
// handler that woke the thread), the wake to run (handler to the switch
// into the thread, and any time it was held off the CPU after) and our
// code (the thread's own time on the CPU up to the moment the route
// recorded the tick). Portable: the events come from trace_session.h.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// One kernel trace event, as the decoder needs it. Times are ns on
// CLOCK_MONOTONIC, the clock the routes record on.
enum class TraceKind : std::uint8_t {
  kExpiry,        // hrtimer_expire_entry of hrtimer_wakeup
  kWakeup,        // sched_wakeup of one of the benchmark's threads
  kSwitch,        // sched_switch: prev -> next
  kIrqEntry,      // irq_handler_entry: number = irq
  kIrqExit,       // irq_handler_exit
  kSoftirqEntry,  // softirq_entry: number = vector
  kSoftirqExit,   // softirq_exit
  kIdle,          // cpu_idle: number = state, -1 when it leaves idle
  kTimerStart,    // hrtimer_start of hrtimer_wakeup: pid = the arming thread
};

struct TraceEvent {
  std::int64_t ns = 0;
  int cpu = 0;
  TraceKind kind = TraceKind::kSwitch;
  int pid = 0;       // wakeup: the woken; switch: next; irq/softirq/idle: the
                     // number
  int prio = 0;      // wakeup, switch: the (next) task's kernel priority
  int prev_pid = 0;  // switch only
  int prev_prio = 0;
  long prev_state = 0;          // switch: 0 preempted (runnable), else asleep
  std::int64_t expires_ns = 0;  // timer start: the expiry asked for
  std::string comm, prev_comm;  // switch: next and prev; wakeup: the woken;
                                // irq entry: the handler's name
};

// One delivery as a route recorded it: the due time of the oldest expiry
// it answers, the moment it was recorded (ns, CLOCK_MONOTONIC) and the
// thread that recorded it.
struct Delivery {
  std::int64_t due_ns = 0;
  std::int64_t record_ns = 0;
  long tid = 0;
};

// The three stages of one delivery, ns; they add up to its lateness.
struct Split {
  std::int64_t timer = 0, wake_to_run = 0, ours = 0;
  std::int64_t lateness() const { return timer + wake_to_run + ours; }
};

// A task that held the CPU while a late tick's thread waited for it.
struct Holder {
  std::string comm;
  int pid = 0;
  int prio = 0;         // the kernel's: 0-99 real-time, 100-139 normal
  std::string policy;   // filled where the task could still be asked
  std::int64_t ns = 0;  // how long it ran in the window
  bool ours = false;    // a thread of this process
};

struct IrqSpan {
  bool softirq = false;
  int number = 0;
  std::string name;
  std::int64_t start_ns = 0, ns = 0;
};

// What held one late delivery up.
struct LateTick {
  Delivery delivery;
  Split split;
  int cpu = -1;       // where the thread waited and ran
  std::string stage;  // "timer interrupt", "wake to run", "our code"
  std::vector<Holder> holders;
  std::vector<IrqSpan> irqs;
  int idle_state = -1;  // the idle state the CPU left; -1 not idle, -2 unknown
  bool ours = false;    // the verdict: our time, or the machine's
};

inline constexpr const char* kStageNames[] = {"timer interrupt", "wake to run",
                                              "our code"};

// What one turn's trace said about one route's deliveries.
struct TurnSplits {
  std::vector<Split> splits;      // one per delivery explained
  std::vector<LateTick> late;     // the worst, with their holders
  std::uint64_t unexplained = 0;  // deliveries the trace did not cover
  std::uint64_t clamped = 0;      // a stage read negative: clock disagreed
};

// Splits each delivery by the events (sorted by time); details the
// `keep_worst` latest and every one later than `above_ns` (negative:
// none by that rule). `ours` holds this process's thread ids. Pure.
TurnSplits split_deliveries(const std::vector<TraceEvent>& events,
                            const std::vector<Delivery>& deliveries,
                            const std::set<long>& ours, std::size_t keep_worst,
                            std::int64_t above_ns);

// A softirq vector's name (TIMER, NET_RX, ...), as the kernel prints it.
const char* softirq_name(int vector);

// p50, p99 and maximum of a set of ns figures, in us; zeros when empty.
struct StageFigures {
  double p50 = 0, p99 = 0, max = 0;
};
StageFigures figures_of(std::vector<std::int64_t> ns);

// One route's split over a case: every traced delivery's stages, the late
// ticks kept, and the lateness of the deliveries traced and untraced (for
// the cost of tracing).
struct RouteExplain {
  std::string route;  // floor, callback, event
  std::string condition;
  bool realtime = false;
  std::vector<Split> splits;
  std::vector<LateTick> late;
  std::vector<std::int64_t> untraced_lateness;
  // Every delivery of the traced turns as the route recorded it, split or
  // not: what the split's own lateness is held against.
  std::vector<std::int64_t> recorded_lateness;
  // Each traced turn's p99 of our code (us), by the turn's number: set
  // against the floor's in the same turn.
  std::map<long, double> turn_ours_p99;
  std::uint64_t unexplained = 0, clamped = 0, lost_events = 0;

  // Adds turn number `number`'s splits.
  void add(long number, TurnSplits turn);
  // The bound past which a tick is explained: above_us when given (>= 0),
  // else the p99.9 of the traced lateness. In ns.
  std::int64_t bound_ns(double above_us) const;
  // The late ticks beyond the bound, latest first.
  std::vector<LateTick> beyond(double above_us) const;
  StageFigures stage(std::size_t which) const;  // 0 timer, 1 wake, 2 ours
  StageFigures lateness() const;  // of the split deliveries' stage sums
  StageFigures recorded() const;
  StageFigures untraced() const;
};

// The median, over the turns both traced, of route's p99 of our code less
// floor's in the same turn, in us: a machine's slow spell that takes whole
// turns moves both sides of a pair, where it moves a pooled p99 by
// microseconds. Nothing when they share no turn.
std::optional<double> paired_ours_p99_excess(const RouteExplain& route,
                                             const RouteExplain& floor);

// Per-delivery logs, filled by a route's recording thread: preallocated so
// recording never allocates on the delivery path.
class DeliveryLog {
 public:
  explicit DeliveryLog(std::size_t capacity) { entries_.reserve(capacity); }
  // Notes one delivery; past the capacity, drops it. Does not block.
  void add(std::int64_t due_ns, std::int64_t record_ns, long tid) {
    if (entries_.size() < entries_.capacity())
      entries_.push_back({due_ns, record_ns, tid});
  }
  void clear() { entries_.clear(); }
  const std::vector<Delivery>& entries() const { return entries_; }

 private:
  std::vector<Delivery> entries_;
};

// What --explain found in a run: each traced case's split, and the bound
// its late ticks were taken beyond (negative: each case's p99.9).
struct ExplainRun {
  bool ran = false;
  double above_us = -1;
  std::string trace_instance;  // the tracefs instance the run used
  std::vector<RouteExplain> routes;
};
