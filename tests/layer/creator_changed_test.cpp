// A creator whose CPUs change while it makes a thread: changed just after
// it looked at them, and back, or not, by the time it looked again.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>

#include "contract_support.h"

namespace {

// What another thread does to the creator around the clone.
enum class Change { none, back_before_its_second_look, kept };

thread_local Change change_around_clone = Change::none;
cpu_set_t one_cpu;
cpu_set_t all_cpus;
std::atomic<bool> kept_itself{false};

template <typename F>
F* next_definition(const char* name) {
  return reinterpret_cast<F*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Replaced for this whole program. Called between the creator's look at its
// CPUs and the clone: another thread keeps the creator to one CPU here.
extern "C" int pthread_attr_setdetachstate(pthread_attr_t* attributes,
                                           int state) noexcept {
  if (change_around_clone != Change::none)
    sched_setaffinity(0, sizeof one_cpu, &one_cpu);
  return next_definition<int(pthread_attr_t*, int)>(
      "pthread_attr_setdetachstate")(attributes, state);
}

// Called after the clone: the creator gets all its CPUs back here, or the
// new thread runs first and keeps itself to one CPU.
extern "C" int pthread_attr_destroy(pthread_attr_t* attributes) noexcept {
  if (change_around_clone == Change::back_before_its_second_look)
    sched_setaffinity(0, sizeof all_cpus, &all_cpus);
  if (change_around_clone == Change::kept)
    eventually([] { return kept_itself.load(); });
  return next_definition<int(pthread_attr_t*)>("pthread_attr_destroy")(
      attributes);
}

namespace {

struct Report {
  Change change;
  HANDLE returned = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  bool started_on_all_cpus = false;
  bool kept_to_its_own = true;
};

bool has_cpus(const cpu_set_t& wanted) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 &&
         CPU_EQUAL(&cpus, &wanted);
}

DWORD WINAPI note_cpus(LPVOID report_address) {
  auto& report = *static_cast<Report*>(report_address);
  report.started_on_all_cpus = has_cpus(all_cpus);
  if (report.change == Change::kept) {
    sched_setaffinity(0, sizeof one_cpu, &one_cpu);
    kept_itself = true;
    WaitForSingleObject(report.returned, INFINITE);
    report.kept_to_its_own = has_cpus(one_cpu);
  }
  return 0;
}

// The new thread starts on the process's CPUs all the same, and what its
// procedure does to its own CPUs is never undone.
TEST(CreatorChanged, ThreadStartsOnTheProcessCpusAndKeepsItsOwnChange) {
  ASSERT_EQ(sched_getaffinity(0, sizeof all_cpus, &all_cpus), 0);
  if (CPU_COUNT(&all_cpus) < 2) GTEST_SKIP() << "one CPU only";
  CPU_ZERO(&one_cpu);
  for (size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all_cpus)) {
      CPU_SET(cpu, &one_cpu);
      break;
    }
  }
  for (const auto change :
       {Change::back_before_its_second_look, Change::kept}) {
    SCOPED_TRACE(change == Change::kept ? "kept" : "changed back");
    Report report{change};
    kept_itself = false;
    change_around_clone = change;
    const HANDLE thread =
        CreateThread(nullptr, 0, note_cpus, &report, 0, nullptr);
    change_around_clone = Change::none;
    sched_setaffinity(0, sizeof all_cpus, &all_cpus);
    ASSERT_NE(thread, nullptr);
    SetEvent(report.returned);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(report.returned);
    EXPECT_TRUE(report.started_on_all_cpus) << "started on its creator's";
    EXPECT_TRUE(report.kept_to_its_own) << "its own CPUs were undone";
  }
}

}  // namespace
