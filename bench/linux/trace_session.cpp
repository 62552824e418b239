#include "trace_session.h"

#include <event-parse.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>

#include "run_info.h"
#include "tracefs_calls.h"

namespace {

constexpr const char* kPrefix = "tick_bench-";
// Per CPU: a turn of a loaded case (some ten thousand switches a second on
// a busy CPU) fits with room to spare.
constexpr std::size_t kBufferKib = 4096;

// What the split needs, and why each: the expiry handler that woke a
// sleeping thread (only hrtimer_wakeup's: every other timer is noise);
// cyclictest's sleeps as it arms them (their expiry is its due time, which
// it reports only as a lateness); the wakes of this process's threads and
// cyclictest's (by command name: the threads of a turn come and go); every
// switch, interrupt, softirq and idle change on the CPUs the process may
// use, since the CPU a late tick waited on is known only after the fact
// and the buffer is the only record of it.
struct Chosen {
  const char* system;
  const char* event;
};
constexpr Chosen kEvents[] = {
    {"timer", "hrtimer_expire_entry"},
    {"timer", "hrtimer_start"},
    {"sched", "sched_wakeup"},
    {"sched", "sched_switch"},
    {"irq", "irq_handler_entry"},
    {"irq", "irq_handler_exit"},
    {"irq", "softirq_entry"},
    {"irq", "softirq_exit"},
    {"power", "cpu_idle"},
};

std::string own_comm() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

bool alive(long pid) {
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Instances named tick_bench-PID whose process is gone: a run killed
// before it could remove its own.
void remove_left_behind() {
  char** names = tick_tracefs_instances("^tick_bench-[0-9][0-9]*$");
  if (names == nullptr) return;
  for (char** n = names; *n != nullptr; ++n) {
    const long pid = std::strtol(*n + std::strlen(kPrefix), nullptr, 10);
    if (pid <= 0 || alive(pid)) continue;
    tracefs_instance* old = tick_tracefs_instance_alloc(*n);
    if (old == nullptr) continue;
    for (const Chosen& c : kEvents)
      tick_tracefs_event_disable(old, c.system, c.event);
    tick_tracefs_instance_destroy(old);
    tick_tracefs_instance_free(old);
  }
  tick_tracefs_list_free(names);
}

std::int64_t field_number64(tep_record* record, tep_format_field* f) {
  unsigned long long value = 0;
  if (f == nullptr || tep_read_number_field(f, record->data, &value) != 0)
    return 0;
  return static_cast<std::int64_t>(value);
}

int field_number(tep_record* record, tep_format_field* f) {
  return static_cast<int>(field_number64(record, f));
}

std::string field_text(tep_record* record, tep_format_field* f) {
  if (f == nullptr) return "";
  const char* data = static_cast<const char*>(record->data);
  if ((f->flags & TEP_FIELD_IS_DYNAMIC) != 0) {
    unsigned long long loc = 0;
    tep_read_number_field(f, record->data, &loc);
    const auto offset = static_cast<int>(loc & 0xffff);
    const auto length = static_cast<int>((loc >> 16) & 0xffff);
    if (offset + length > record->size) return "";
    return {data + offset,
            strnlen(data + offset, static_cast<std::size_t>(length))};
  }
  return {data + f->offset,
          strnlen(data + f->offset, static_cast<std::size_t>(f->size))};
}

}  // namespace

struct TraceSession::State {
  tracefs_instance* instance = nullptr;
  tep_handle* tep = nullptr;
  // Each event's id and the fields read of it.
  struct Known {
    int id = -1;
    TraceKind kind;
    tep_format_field *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr,
                     *e = nullptr, *f = nullptr, *g = nullptr;
  };
  std::vector<Known> known;
  std::vector<TraceEvent>* out = nullptr;
  std::uint64_t lost = 0;
};

TraceSession::TraceSession() : state_(std::make_unique<State>()) {}

TraceSession::~TraceSession() { close(); }

std::string TraceSession::name() const {
  return kPrefix + std::to_string(getpid());
}

namespace {

tep_format_field* field(tep_event* e, const char* name) {
  return e == nullptr ? nullptr : tep_find_field(e, name);
}

// Where the kernel reads symbols in filters, hrtimer_wakeup by name; else
// by the address /proc/kallsyms gives it. Empty when neither is known.
std::string wakeup_function(tracefs_instance* instance) {
  if (tick_tracefs_event_file_write(instance, "timer", "hrtimer_expire_entry",
                                    "filter",
                                    "function.function == hrtimer_wakeup") >= 0)
    return "function.function == hrtimer_wakeup";
  std::ifstream symbols("/proc/kallsyms");
  std::string address, type, name;
  while (symbols >> address >> type >> name && name != "hrtimer_wakeup") {
  }
  return name == "hrtimer_wakeup" ? "function == 0x" + address : "";
}

// The filters: only hrtimer_wakeup's expiries, and its starts by
// cyclictest's threads (by every thread where the kernel's filters know no
// comm field: more to read, the same split); only our threads' wakes and
// cyclictest's.
bool apply_filters(tracefs_instance* instance, const std::string& comm) {
  const std::string function = wakeup_function(instance);
  const std::string starts = function + R"( && comm == "cyclictest")";
  const std::string wakes =
      R"(comm == ")" + comm + R"(" || comm == "cyclictest")";
  const auto filter = [&](const char* event, const std::string& text) {
    return tick_tracefs_event_file_write(instance, "timer", event, "filter",
                                         text.c_str()) >= 0;
  };
  return !function.empty() && filter("hrtimer_expire_entry", function) &&
         (filter("hrtimer_start", starts) ||
          filter("hrtimer_start", function)) &&
         tick_tracefs_event_file_write(instance, "sched", "sched_wakeup",
                                       "filter", wakes.c_str()) >= 0;
}

}  // namespace

bool TraceSession::open(const std::vector<int>& cpus, std::string& error) {
  if (geteuid() != 0) {
    error = "--explain needs root: it traces the kernel through tracefs";
    return false;
  }
  const char* dir = nullptr;
  if (tick_tracefs_mount(&dir) < 0 || dir == nullptr ||
      access((std::string(dir) + "/instances").c_str(), W_OK) != 0) {
    error =
        "--explain needs tracefs, which is not mounted at "
        "/sys/kernel/tracing and could not be mounted there";
    return false;
  }
  remove_left_behind();
  State& s = *state_;
  s.instance = tick_tracefs_instance_create(name().c_str());
  if (s.instance == nullptr) {
    error = "--explain: cannot make the trace instance " + name() + ": " +
            std::strerror(errno);
    return false;
  }
  const char* systems[] = {"sched", "timer", "irq", "power", nullptr};
  s.tep = tick_tracefs_local_events(systems);
  const bool made =
      s.tep != nullptr &&
      tick_tracefs_instance_file_write(s.instance, "trace_clock", "mono") >=
          0 &&
      tick_tracefs_set_affinity(s.instance, cpu_list(cpus).c_str()) >= 0 &&
      tick_tracefs_set_buffer_size(s.instance, kBufferKib) >= 0 &&
      apply_filters(s.instance, own_comm());
  if (!made) {
    error = std::string("--explain: cannot set up the trace instance: ") +
            std::strerror(errno);
    close();
    return false;
  }
  const auto learn = [&](const char* sys, const char* ev, TraceKind kind,
                         std::initializer_list<const char*> names) {
    State::Known k;
    tep_event* e = tep_find_event_by_name(s.tep, sys, ev);
    k.id = e == nullptr ? -1 : e->id;
    k.kind = kind;
    tep_format_field** slots[] = {&k.a, &k.b, &k.c, &k.d, &k.e, &k.f, &k.g};
    std::size_t i = 0;
    for (const char* n : names) *slots[i++] = field(e, n);
    s.known.push_back(k);
  };
  learn("timer", "hrtimer_expire_entry", TraceKind::kExpiry, {});
  learn("timer", "hrtimer_start", TraceKind::kTimerStart, {"softexpires"});
  learn("sched", "sched_wakeup", TraceKind::kWakeup, {"pid", "prio", "comm"});
  learn("sched", "sched_switch", TraceKind::kSwitch,
        {"next_pid", "next_prio", "next_comm", "prev_pid", "prev_prio",
         "prev_state", "prev_comm"});
  learn("irq", "irq_handler_entry", TraceKind::kIrqEntry, {"irq", "name"});
  learn("irq", "irq_handler_exit", TraceKind::kIrqExit, {"irq"});
  learn("irq", "softirq_entry", TraceKind::kSoftirqEntry, {"vec"});
  learn("irq", "softirq_exit", TraceKind::kSoftirqExit, {"vec"});
  learn("power", "cpu_idle", TraceKind::kIdle, {"state"});
  return true;
}

bool TraceSession::enable() {
  for (const Chosen& c : kEvents) {
    if (tick_tracefs_event_enable(state_->instance, c.system, c.event) < 0)
      return false;
  }
  return true;
}

bool TraceSession::disable() {
  bool done = true;
  for (const Chosen& c : kEvents) {
    done =
        tick_tracefs_event_disable(state_->instance, c.system, c.event) >= 0 &&
        done;
  }
  return done;
}

namespace {

int take_event(tep_event* event, tep_record* record, int cpu, void* context) {
  auto& s = *static_cast<TraceSession::State*>(context);
  if (record->missed_events > 0)
    s.lost += static_cast<std::uint64_t>(record->missed_events);
  for (const auto& k : s.known) {
    if (k.id != event->id) continue;
    TraceEvent e;
    e.ns = static_cast<std::int64_t>(record->ts);
    e.cpu = cpu;
    e.kind = k.kind;
    switch (k.kind) {
      case TraceKind::kExpiry:
        break;
      case TraceKind::kTimerStart:
        e.pid = tep_data_pid(s.tep, record);
        e.expires_ns = field_number64(record, k.a);
        break;
      case TraceKind::kSwitch:
        e.prev_pid = field_number(record, k.d);
        e.prev_prio = field_number(record, k.e);
        e.prev_state = field_number(record, k.f);
        e.prev_comm = field_text(record, k.g);
        [[fallthrough]];  // the thread switched to, as a wakeup's
      case TraceKind::kWakeup:
        e.pid = field_number(record, k.a);
        e.prio = field_number(record, k.b);
        e.comm = field_text(record, k.c);
        break;
      case TraceKind::kIrqEntry:
        e.pid = field_number(record, k.a);
        e.comm = field_text(record, k.b);
        break;
      case TraceKind::kIrqExit:
      case TraceKind::kSoftirqEntry:
      case TraceKind::kSoftirqExit:
      case TraceKind::kIdle:
        e.pid = field_number(record, k.a);
        break;
    }
    s.out->push_back(std::move(e));
    break;
  }
  return 0;
}

}  // namespace

bool TraceSession::drain(std::vector<TraceEvent>& out, std::uint64_t& lost) {
  State& s = *state_;
  if (s.instance == nullptr) return false;
  s.out = &out;
  s.lost = 0;
  const bool read =
      tick_tracefs_iterate(s.tep, s.instance, take_event, &s) == 0;
  lost = s.lost;
  s.out = nullptr;
  return read;
}

void TraceSession::close() {
  State& s = *state_;
  if (s.instance != nullptr) {
    disable();
    tick_tracefs_instance_destroy(s.instance);
    tick_tracefs_instance_free(s.instance);
    s.instance = nullptr;
  }
  if (s.tep != nullptr) {
    tep_free(s.tep);
    s.tep = nullptr;
  }
}

void TraceSession::give_back_memory() { malloc_trim(0); }

std::string TraceSession::policy_of(int pid, int prio) {
  const int policy = pid > 0 ? sched_getscheduler(pid) : -1;
  switch (policy) {
    case SCHED_FIFO:
      return "SCHED_FIFO";
    case SCHED_RR:
      return "SCHED_RR";
    case SCHED_OTHER:
      return "SCHED_OTHER";
    case SCHED_BATCH:
      return "SCHED_BATCH";
    case SCHED_IDLE:
      return "SCHED_IDLE";
    default:
      break;
  }
  if (pid == 0) return "idle";
  return prio < 100 ? "real-time" : "normal";
}
