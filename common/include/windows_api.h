// Our POSIX implementation of the Windows multimedia timer, event, thread and
// sleep operations the tick counters use, under Windows' names and argument
// shapes. A handle is a multiple of 4 below 2^31, as Windows' are, so a
// DWORD holds it; its low two bits are ignored, as Windows ignores them. A
// closed handle names nothing for at least 1024 lives of its slot (Windows
// reuses one at once). No exception crosses these functions: running out of
// memory is a failure result.
//
// Thread priorities. "Real-time allowed": the process may use SCHED_RR
// (CAP_SYS_NICE or RLIMIT_RTPRIO of at least 2, and a cgroup that grants
// it); "normal nice": the main thread's nice value.
//
// clang-format off
//   level          real-time allowed   otherwise
//   TIME_CRITICAL  SCHED_RR 3          nice -20 or the lowest allowed,
//   HIGHEST        SCHED_RR 2          nice normal - 4 or the lowest allowed,
//   ABOVE_NORMAL   SCHED_RR 1          nice normal - 2 or the lowest allowed,
//                                      each with a 0.1 ms fair slice
//   NORMAL         SCHED_OTHER, normal nice, the kernel's default slice
//   BELOW_NORMAL   SCHED_OTHER, normal nice + 2
//   LOWEST         SCHED_OTHER, normal nice + 4
//   IDLE           SCHED_OTHER, nice 19
// clang-format on
//
// The timer service runs SCHED_FIFO 4, one above TIME_CRITICAL and below the
// kernel's threaded interrupts (SCHED_FIFO 50), or at the highest real-time
// priority allowed where that is lower. The real-time ranks above are capped
// one below the service's; with less than 2 allowed, the raised levels take
// the fair class. Where real-time is refused the service runs at the lowest
// nice allowed with a 0.1 ms slice: it is never below a raised thread.
// Kernels before Linux 6.12 have no custom slices: nice alone there.
#pragma once

#include <cstddef>
#include <cstdint>

// Calling conventions matter only on 32-bit Windows.
#define WINAPI
#define CALLBACK

using BOOL = int;
using UINT = unsigned int;
using DWORD = std::uint32_t;
using DWORD_PTR = std::uintptr_t;
using SIZE_T = std::size_t;
using HANDLE = void*;
using LPVOID = void*;
using LPCSTR = const char*;
using LPDWORD = DWORD*;
using MMRESULT = UINT;

inline constexpr BOOL FALSE = 0;
inline constexpr BOOL TRUE = 1;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

struct TIMECAPS {
  UINT wPeriodMin;  // milliseconds
  UINT wPeriodMax;  // milliseconds
};
using LPTIMECAPS = TIMECAPS*;

using LPTIMECALLBACK = void (*)(UINT uTimerID, UINT uMsg, DWORD_PTR dwUser,
                                DWORD_PTR dw1, DWORD_PTR dw2);
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID lpThreadParameter);

inline constexpr MMRESULT TIMERR_NOERROR = 0;
inline constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
inline constexpr MMRESULT TIMERR_NOCANDO = 97;

inline constexpr UINT TIME_PERIODIC = 0x0001;
inline constexpr UINT TIME_CALLBACK_EVENT_SET = 0x0010;

inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
inline constexpr DWORD WAIT_TIMEOUT = 0x00000102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;

extern "C" {

// Fills wPeriodMin = 1 and wPeriodMax = 1000000. Does not block.
// A null record or cbtc below sizeof(TIMECAPS) returns TIMERR_NOCANDO and
// writes nothing.
MMRESULT timeGetDevCaps(LPTIMECAPS ptc, UINT cbtc);

// Holds one request for uPeriod ms resolution; while any is held the timer
// service sleeps with the smallest timer slack the system has. A period
// outside [wPeriodMin, wPeriodMax] or no memory returns TIMERR_NOCANDO.
MMRESULT timeBeginPeriod(UINT uPeriod);

// Releases one request made by timeBeginPeriod(uPeriod); TIMERR_NOCANDO when
// none is held for that period or the period is out of range.
MMRESULT timeEndPeriod(UINT uPeriod);

// Starts a periodic timer: expiry k is due at start + k * uDelay on the
// monotonic clock; late expiries are delivered back to back, none skipped.
// fptc is a callback, or with TIME_CALLBACK_EVENT_SET a live event's handle
// to set. Returns a never-reused nonzero id, or 0 for a bad delay, target
// or flags, or no memory.
MMRESULT timeSetEvent(UINT uDelay, UINT uResolution, LPTIMECALLBACK fptc,
                      DWORD_PTR dwUser, UINT fuEvent);

// Cancels a timer. On return no further delivery starts and one in progress
// has ended (from the timer's own callback: only later ones are stopped).
// An unknown or already killed id returns MMSYSERR_INVALPARAM.
MMRESULT timeKillEvent(UINT uTimerID);

// Makes an unnamed event, auto-reset unless bManualReset. A non-null lpName
// (named events are not provided) or no memory returns null.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                    BOOL bInitialState, LPCSTR lpName);

// Auto-reset: hands the wake to the longest-blocked waiter, leaving the event
// clear, or sets it when none waits; manual-reset: releases every waiter and
// stays set. A set event stays as it is. Writes made before it are seen by
// the wait it ends. FALSE when hEvent is not a live event.
BOOL SetEvent(HANDLE hEvent);

// Clears the event. FALSE when hEvent is not a live event.
BOOL ResetEvent(HANDLE hEvent);

// Blocks until the event is set (consuming an auto-reset signal) or the thread
// has ended, for at most dwMilliseconds (INFINITE: no limit). Returns
// WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED for a handle that is not live.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

// Starts lpStartAddress(lpParameter) on a new thread at once and writes its
// id to lpThreadId when given. Does not wait for the thread to run, except
// with lpThreadId where the kernel does not tell the id of a thread not yet
// running: then it waits for the thread to tell it. Flags other than
// 0, a null procedure or a failure to start (no memory included) return null;
// the procedure then never runs.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes,
                    SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags,
                    LPDWORD lpThreadId);

// Gives the thread the level, as the table above maps it, or the nearest
// the process is allowed: TRUE. FALSE for an unknown level, or a handle that
// is not a thread still running (checked and applied under its lock, so the
// kernel id is never another's). A thread that has not run yet starts at
// the level. Does not block beyond that lock.
BOOL SetThreadPriority(HANDLE hThread, int nPriority);

// Releases the handle; a thread goes on running without it, and an event's
// timers, which set it through its handle, set it no more. FALSE for a
// handle that is not live.
BOOL CloseHandle(HANDLE hObject);

// Suspends the caller for at least dwMilliseconds on the monotonic clock,
// whatever signals arrive; 0 yields, INFINITE never returns.
void Sleep(DWORD dwMilliseconds);

}  // extern "C"
