// A scripted stand-in for the platform, linked into the programs in place of
// the real one. FAKE_PLATFORM_SCRIPT says what the platform does; every call
// the main thread makes is written to FAKE_PLATFORM_LOG, one line each, and
// at exit the counting thread's waits and the final tick_count follow.
//
// Script words, separated by spaces:
//   caps=N | caps=fail      wPeriodMin reported, or a failed query
//   event=fail thread=fail timer=fail
//   ticks=A,B,...           expiries delivered during Sleep call 1, 2, ...;
//                           "NxG" is N bursts of G expiries that each reach
//                           a held-off counting thread at once
//   kill_ticks=N            expiries delivered inside timeKillEvent
//   pending_at_kill         an expiry still pending when the program stops
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "measurement.h"

namespace {

struct Burst {
  long count;  // bursts
  long size;   // expiries in each
};

struct Script {
  std::string caps = "1";
  bool event_fails = false;
  bool thread_fails = false;
  bool timer_fails = false;
  std::vector<Burst> ticks;  // one entry per Sleep call
  long kill_ticks = 0;
  bool pending_at_kill = false;
};

HANDLE const kEvent = reinterpret_cast<HANDLE>(0x100);
HANDLE const kThread = reinterpret_cast<HANDLE>(0x200);
constexpr UINT kTimerId = 7;
constexpr auto kHandshakeLimit = std::chrono::seconds(10);

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fake platform: %s\n", what);
  std::_Exit(99);
}

Burst parse_burst(const std::string& text) {
  const auto x = text.find('x');
  if (x == std::string::npos) return {std::stol(text), 1};
  return {std::stol(text.substr(0, x)), std::stol(text.substr(x + 1))};
}

Script parse_script(const char* text) {
  Script script;
  std::istringstream words(text == nullptr ? "" : text);
  for (std::string word; words >> word;) {
    const auto eq = word.find('=');
    const std::string key = word.substr(0, eq);
    const std::string value =
        eq == std::string::npos ? "" : word.substr(eq + 1);
    if (key == "caps")
      script.caps = value;
    else if (key == "event")
      script.event_fails = value == "fail";
    else if (key == "thread")
      script.thread_fails = value == "fail";
    else if (key == "timer")
      script.timer_fails = value == "fail";
    else if (key == "kill_ticks")
      script.kill_ticks = std::stol(value);
    else if (key == "pending_at_kill")
      script.pending_at_kill = true;
    else if (key == "ticks") {
      std::istringstream items(value);
      for (std::string item; std::getline(items, item, ',');) {
        script.ticks.push_back(parse_burst(item));
      }
    } else {
      fail("unknown script word");
    }
  }
  return script;
}

struct Fake {
  Script script = parse_script(std::getenv("FAKE_PLATFORM_SCRIPT"));
  std::FILE* log = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  // The counting thread's side of the event.
  bool signalled = false;
  bool held_off = false;
  int waiting = 0;
  long waits = 0;
  // The timer as the program started it.
  LPTIMECALLBACK callback = nullptr;
  DWORD_PTR user = 0;
  bool timer_running = false;
  bool event_target = false;
  std::size_t sleeps = 0;
  std::thread* counting = nullptr;
};

Fake& fake() {
  static auto* instance = new Fake;
  return *instance;
}

void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char* format, ...) {
  auto& f = fake();
  if (f.log == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(f.log, format, args);
  va_end(args);
  std::fputc('\n', f.log);
  std::fflush(f.log);
}

const char* name_of(HANDLE handle) {
  if (handle == kEvent) return "event";
  if (handle == kThread) return "thread";
  return "unknown";
}

void log_exit() {
  auto& f = fake();
  log_line("exit: counting thread waits=%ld tick_count=%ld", f.waits,
           static_cast<long>(tick_count.load()));
}

// Opens the log before main runs, so the first call already has it.
const bool log_opened = [] {
  if (const char* path = std::getenv("FAKE_PLATFORM_LOG")) {
    fake().log = std::fopen(path, "w");
    if (fake().log == nullptr) fail("cannot open the log");
  }
  std::atexit(log_exit);
  return true;
}();

template <typename Predicate>
void await(std::unique_lock<std::mutex>& lock, Predicate done,
           const char* what) {
  if (!fake().changed.wait_for(lock, kHandshakeLimit, done)) fail(what);
}

// Sets the event once per expiry of the burst while holding the lock, so the
// counting thread cannot wake in between (a set event stays set), then waits
// until it has woken, counted and come back to its wait.
void deliver_event_burst(long size) {
  auto& f = fake();
  std::unique_lock lock(f.mutex);
  await(
      lock, [&] { return f.waiting > 0; }, "counting thread never waits");
  const long waits_before = f.waits;
  if (size > 0) f.signalled = true;
  f.changed.notify_all();
  await(
      lock, [&] { return f.waits > waits_before && f.waiting > 0; },
      "counting thread never came back to its wait");
}

void deliver(const Burst& burst) {
  auto& f = fake();
  if (!f.timer_running) return;
  for (long b = 0; b < burst.count; ++b) {
    if (f.event_target) {
      deliver_event_burst(burst.size);
    } else {
      for (long i = 0; i < burst.size; ++i)
        f.callback(kTimerId, 0, f.user, 0, 0);
    }
  }
}

// Leaves a signal set that the counting thread cannot take until the next
// SetEvent from the program.
void leave_pending_signal() {
  auto& f = fake();
  std::unique_lock lock(f.mutex);
  await(
      lock, [&] { return f.waiting > 0; }, "counting thread never waits");
  f.held_off = true;
  f.signalled = true;
}

}  // namespace

MMRESULT timeGetDevCaps(LPTIMECAPS ptc, UINT cbtc) {
  log_line("timeGetDevCaps(size=%u)", cbtc);
  const auto& caps = fake().script.caps;
  if (caps == "fail") return TIMERR_NOCANDO;
  ptc->wPeriodMin = static_cast<UINT>(std::stoul(caps));
  ptc->wPeriodMax = 1000000;
  return TIMERR_NOERROR;
}

MMRESULT timeBeginPeriod(UINT uPeriod) {
  log_line("timeBeginPeriod(%u)", uPeriod);
  return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(UINT uPeriod) {
  log_line("timeEndPeriod(%u)", uPeriod);
  return TIMERR_NOERROR;
}

MMRESULT timeSetEvent(UINT uDelay, UINT uResolution, LPTIMECALLBACK fptc,
                      DWORD_PTR dwUser, UINT fuEvent) {
  auto& f = fake();
  auto* const target = reinterpret_cast<HANDLE>(fptc);
  log_line("timeSetEvent(%u, %u, %s, %lu, 0x%x)", uDelay, uResolution,
           target == kEvent ? "event" : "callback",
           static_cast<unsigned long>(dwUser), fuEvent);
  if (f.script.timer_fails) return 0;
  f.callback = fptc;
  f.user = dwUser;
  f.event_target = (fuEvent & TIME_CALLBACK_EVENT_SET) != 0;
  f.timer_running = true;
  return kTimerId;
}

MMRESULT timeKillEvent(UINT uTimerID) {
  auto& f = fake();
  log_line("timeKillEvent(%u)", uTimerID);
  deliver({f.script.kill_ticks, 1});
  if (f.script.pending_at_kill && f.event_target) leave_pending_signal();
  f.timer_running = false;
  return TIMERR_NOERROR;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL bManualReset,
                    BOOL bInitialState, LPCSTR lpName) {
  log_line("CreateEventA(%s, %d, %d, %s)", attributes ? "attributes" : "null",
           bManualReset, bInitialState, lpName ? lpName : "null");
  return fake().script.event_fails ? nullptr : kEvent;
}

BOOL SetEvent(HANDLE hEvent) {
  auto& f = fake();
  log_line("SetEvent(%s)", name_of(hEvent));
  std::lock_guard lock(f.mutex);
  f.signalled = true;
  f.held_off = false;
  f.changed.notify_all();
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  log_line("ResetEvent(%s)", name_of(hEvent));
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  auto& f = fake();
  if (hHandle == kThread) {
    log_line("WaitForSingleObject(thread, %s)",
             dwMilliseconds == INFINITE ? "INFINITE" : "finite");
    if (f.counting != nullptr && f.counting->joinable()) f.counting->join();
    return WAIT_OBJECT_0;
  }
  // The counting thread's wait: counted, not logged, since it interleaves
  // with the main thread's calls.
  std::unique_lock lock(f.mutex);
  ++f.waits;
  ++f.waiting;
  f.changed.notify_all();
  await(
      lock, [&] { return f.signalled && !f.held_off; },
      "counting thread never woke: the program did not stop it");
  f.signalled = false;
  --f.waiting;
  f.changed.notify_all();
  return WAIT_OBJECT_0;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId) {
  auto& f = fake();
  log_line("CreateThread(%s, %zu, procedure, %s, %u)",
           attributes ? "attributes" : "null", dwStackSize,
           lpParameter ? "parameter" : "null", dwCreationFlags);
  if (f.script.thread_fails) return nullptr;
  f.counting = new std::thread([=] { lpStartAddress(lpParameter); });
  if (lpThreadId != nullptr) *lpThreadId = 42;
  return kThread;
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
  log_line("SetThreadPriority(%s, %d)", name_of(hThread), nPriority);
  return TRUE;
}

BOOL CloseHandle(HANDLE hObject) {
  log_line("CloseHandle(%s)", name_of(hObject));
  return TRUE;
}

void Sleep(DWORD dwMilliseconds) {
  auto& f = fake();
  log_line("Sleep(%u)", dwMilliseconds);
  if (f.sleeps < f.script.ticks.size()) deliver(f.script.ticks[f.sleeps]);
  ++f.sleeps;
}
