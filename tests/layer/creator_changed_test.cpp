// A creator whose CPUs change while it makes a thread: changed just after
// it looked at them, and back before it looked again.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>

#include "contract_support.h"

namespace {

thread_local bool change_around_clone = false;
cpu_set_t one_cpu;
cpu_set_t all_cpus;

template <typename F>
F* next_definition(const char* name) {
  return reinterpret_cast<F*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Replaced for this whole program. Called between the creator's look at its
// CPUs and the clone: another thread keeps the creator to one CPU here.
extern "C" int pthread_attr_setdetachstate(pthread_attr_t* attributes,
                                           int state) noexcept {
  if (change_around_clone) sched_setaffinity(0, sizeof one_cpu, &one_cpu);
  return next_definition<int(pthread_attr_t*, int)>(
      "pthread_attr_setdetachstate")(attributes, state);
}

// Called after the clone: the creator gets all its CPUs back here.
extern "C" int pthread_attr_destroy(pthread_attr_t* attributes) noexcept {
  if (change_around_clone) sched_setaffinity(0, sizeof all_cpus, &all_cpus);
  return next_definition<int(pthread_attr_t*)>("pthread_attr_destroy")(
      attributes);
}

namespace {

std::atomic<bool> on_all_cpus{false};

DWORD WINAPI note_cpus(LPVOID /*unused*/) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  on_all_cpus = sched_getaffinity(0, sizeof cpus, &cpus) == 0 &&
                CPU_EQUAL(&cpus, &all_cpus);
  return 0;
}

// The new thread runs on the process's CPUs all the same.
TEST(CreatorChanged, ThreadStartsOnTheProcessCpus) {
  ASSERT_EQ(sched_getaffinity(0, sizeof all_cpus, &all_cpus), 0);
  if (CPU_COUNT(&all_cpus) < 2) GTEST_SKIP() << "one CPU only";
  CPU_ZERO(&one_cpu);
  for (size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all_cpus)) {
      CPU_SET(cpu, &one_cpu);
      break;
    }
  }
  change_around_clone = true;
  const HANDLE thread =
      CreateThread(nullptr, 0, note_cpus, nullptr, 0, nullptr);
  change_around_clone = false;
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  EXPECT_TRUE(on_all_cpus.load()) << "the thread kept its creator's change";
}

}  // namespace
