#include "platform.h"
#include "thread_probe.h"

namespace {

DWORD_PTR process_cpus() {
  DWORD_PTR process = 0, system = 0;
  GetProcessAffinityMask(GetCurrentProcess(), &process, &system);
  return process;
}

}  // namespace

std::string differs_from_a_new_normal_thread() {
  std::string problems;
  const int priority = GetThreadPriority(GetCurrentThread());
  if (priority != THREAD_PRIORITY_NORMAL)
    problems += "priority " + std::to_string(priority) + "; ";
  // The thread's mask can only be read by setting one: set the process's,
  // which is what it must hold already, and look at what it had.
  const DWORD_PTR cpus = process_cpus();
  const DWORD_PTR had = SetThreadAffinityMask(GetCurrentThread(), cpus);
  if (had != cpus) problems += "CPU mask " + std::to_string(had) + "; ";
  return problems;
}

bool pin_to_one_cpu() {
  const DWORD_PTR cpus = process_cpus();
  return cpus != 0 &&
         SetThreadAffinityMask(GetCurrentThread(), cpus & (~cpus + 1)) != 0;
}

std::uintptr_t this_thread_for_holding() { return GetCurrentThreadId(); }

bool hold_thread(std::uintptr_t thread) {
  const HANDLE h = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE,
                              static_cast<DWORD>(thread));
  if (h == nullptr) return false;
  bool held = SuspendThread(h) != static_cast<DWORD>(-1);
  // SuspendThread only asks: reading the thread's context waits until it
  // has stopped.
  CONTEXT context{};
  context.ContextFlags = CONTEXT_CONTROL;
  if (held) held = GetThreadContext(h, &context) != FALSE;
  CloseHandle(h);
  return held;
}

void resume_thread(std::uintptr_t thread) {
  const HANDLE h =
      OpenThread(THREAD_SUSPEND_RESUME, FALSE, static_cast<DWORD>(thread));
  if (h == nullptr) return;
  ResumeThread(h);
  CloseHandle(h);
}
