#include "bench_platform.h"

#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include "cyclictest.h"
#include "load.h"
#include "platform.h"
// psapi.h needs windows.h's types first.
#include <psapi.h>

namespace {

// CREATE_WAITABLE_TIMER_HIGH_RESOLUTION (Windows 10 1803 and later); older
// systems refuse it and get an ordinary waitable timer.
constexpr DWORD kHighResolutionTimer = 0x00000002;

double filetime_us(const FILETIME& t) {
  const ULONGLONG ticks =
      (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return static_cast<double>(ticks) / 10.0;  // 100 ns units
}

HANDLE thread_timer() {
  thread_local HANDLE timer = [] {
    HANDLE t = CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer,
                                      TIMER_ALL_ACCESS);
    return t != nullptr ? t : CreateWaitableTimerW(nullptr, FALSE, nullptr);
  }();
  return timer;
}

}  // namespace

std::string SchedInfo::label() const {
  switch (priority) {
    case THREAD_PRIORITY_TIME_CRITICAL:
      return "TIME_CRITICAL";
    case THREAD_PRIORITY_HIGHEST:
      return "HIGHEST";
    case THREAD_PRIORITY_ABOVE_NORMAL:
      return "ABOVE_NORMAL";
    case THREAD_PRIORITY_NORMAL:
      return "NORMAL";
    default:
      return "priority " + std::to_string(priority);
  }
}

SchedInfo current_sched() {
  SchedInfo s;
  s.priority = GetThreadPriority(GetCurrentThread());
  return s;
}

void apply_sched(const SchedInfo& s) {
  SetThreadPriority(GetCurrentThread(), s.priority);
}

struct ScheduledThread::State {
  std::thread thread;
};

ScheduledThread::ScheduledThread(const SchedInfo& sched,
                                 std::function<void()> body)
    : state_(std::make_unique<State>()) {
  state_->thread = std::thread([sched, body = std::move(body)] {
    apply_sched(sched);
    body();
  });
}

ScheduledThread::~ScheduledThread() { join(); }

void ScheduledThread::join() {
  if (state_->thread.joinable()) state_->thread.join();
}

// Windows has no per-thread slack; the routes' timeBeginPeriod is the knob.
void use_least_timer_slack() {}

// The raised timer resolution is Windows' nearest request: the routes hold
// it too, so the floor meets them on equal terms.
int open_wake_latency_request() {
  return timeBeginPeriod(1) == TIMERR_NOERROR ? 1 : -1;
}

void close_wake_latency_request(int request) {
  if (request >= 0) timeEndPeriod(1);
}

void sleep_until(std::chrono::steady_clock::time_point deadline) {
  // Relative waits on the performance counter's clock, re-armed until the
  // deadline has passed on it: never early, whatever the timer's rounding.
  for (auto now = std::chrono::steady_clock::now(); now < deadline;
       now = std::chrono::steady_clock::now()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>((left.count() + 99) / 100);
    SetWaitableTimer(thread_timer(), &due, 0, nullptr, nullptr, FALSE);
    WaitForSingleObject(thread_timer(), INFINITE);
  }
}

double process_cpu_us() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
    return 0;
  return filetime_us(kernel) + filetime_us(user);
}

long long process_context_switches() { return -1; }

long resident_kib() {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
    return 0;
  return static_cast<long>(counters.WorkingSetSize / 1024);
}

// Real-time scheduling is a Linux matter here; Windows runs have one run.
bool may_use_realtime() { return false; }
bool give_up_realtime() { return true; }
std::vector<std::string> run_self(const std::vector<std::string>&, int) {
  return {};
}

void end_with_parent(long) {}

long own_pid() { return static_cast<long>(GetCurrentProcessId()); }

long own_thread_id() { return static_cast<long>(GetCurrentThreadId()); }

std::vector<int> allowed_cpus() {
  DWORD_PTR process = 0, system = 0;
  std::vector<int> cpus;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
    for (int c = 0; c < static_cast<int>(8 * sizeof process); ++c) {
      if ((process >> c) & 1U) cpus.push_back(c);
    }
  }
  if (cpus.empty()) cpus.push_back(0);
  return cpus;
}

namespace {

std::atomic<bool> interrupt_seen{false};

BOOL WINAPI note_interrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  interrupt_seen = true;
  return TRUE;
}

// The job every load runs in. Its handle is never closed by hand: the
// system closes it when this process ends, however it ends, and the job's
// limit then ends every load in it.
HANDLE load_job() {
  static const HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (j == nullptr) return j;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
      CloseHandle(j);
      return HANDLE{nullptr};
    }
    return j;
  }();
  return job;
}

}  // namespace

void catch_interrupt() { SetConsoleCtrlHandler(note_interrupt, TRUE); }

bool interrupted() { return interrupt_seen.load(); }

HostFacts host_facts() {
  HostFacts f{"unknown", "Windows", "unknown", "Windows", "unknown"};
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  if (GetComputerNameA(name, &size)) f.host = name;
  return f;
}
void run_guarded(long, char**) {}

bool cyclictest_available() { return false; }

std::optional<CaseResult> run_cyclictest(const CaseOptions&, const SchedInfo&,
                                         std::string&, CyclictestWakes*) {
  return std::nullopt;
}

Load start_load(const LoadProfile& profile, int max_seconds) {
  Load load;
  if (profile.threads == 0) return load;
  wchar_t self[MAX_PATH];
  if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return load;
  std::wstring command = L"\"" + std::wstring(self) + L"\" --spin-load " +
                         std::to_wstring(profile.threads) +
                         (profile.bursty ? L" 1 " : L" 0 ") +
                         std::to_wstring(max_seconds);
  const HANDLE job = load_job();
  if (job == nullptr) return load;  // a load that could outlive us: none
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // Suspended until it is in the job, so no part of it runs outside.
  if (!CreateProcessW(self, command.data(), nullptr, nullptr, FALSE,
                      CREATE_SUSPENDED, nullptr, nullptr, &startup, &process)) {
    return load;
  }
  if (!AssignProcessToJobObject(job, process.hProcess)) {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return load;
  }
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);
  load.process = reinterpret_cast<std::intptr_t>(process.hProcess);
  load.command = "tick_bench --spin-load " + std::to_string(profile.threads) +
                 (profile.bursty ? " 1 " : " 0 ") + std::to_string(max_seconds);
  return load;
}

void stop_load(Load& load) {
  if (load.process == -1) return;
  const HANDLE process = reinterpret_cast<HANDLE>(load.process);
  TerminateProcess(process, 0);
  WaitForSingleObject(process, INFINITE);
  CloseHandle(process);
  load.process = -1;
}

bool kill_waits_for_delivery() { return false; }
