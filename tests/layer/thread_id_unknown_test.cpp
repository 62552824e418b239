// Threads of a process whose C library does not tell a new thread's kernel
// id from its handle: each thread then tells it itself, as it starts.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "contract_support.h"

// Replaces the C library's for this whole program: it never tells, and takes
// its time first, so that a new thread has surely started meanwhile.
extern "C" int pthread_getcpuclockid(pthread_t /*thread*/,
                                     clockid_t* /*clock*/) noexcept {
  std::this_thread::sleep_for(milliseconds(20));
  return ENOENT;
}

namespace {

std::atomic<pid_t> started_as{0};

DWORD WINAPI note_id_then_wait(LPVOID event) {
  started_as = gettid();
  return wait_for_event(event);
}

// Without the id from the handle, CreateThread still returns the thread's
// id, and SetThreadPriority still reaches the thread, whichever of the
// creator and the thread got there first.
TEST(ThreadIdUnknown, CreatorGetsTheIdAndLevelsReachTheThread) {
  for (const bool ask_id : {true, false}) {
    SCOPED_TRACE(ask_id ? "id asked" : "no id asked");
    started_as = 0;
    const HANDLE go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<HANDLE> thread{nullptr};
    std::atomic<DWORD> id{0};
    std::atomic<bool> returned{false};
    std::thread creator([&] {
      DWORD told = 0;
      thread = CreateThread(nullptr, 0, note_id_then_wait, go, 0,
                            ask_id ? &told : nullptr);
      id = told;
      returned = true;
    });
    if (!eventually([&] { return returned.load(); })) {
      ADD_FAILURE() << "CreateThread never returned";
      creator.detach();
      return;
    }
    creator.join();
    ASSERT_NE(thread.load(), nullptr);
    ASSERT_TRUE(eventually([&] { return started_as.load() != 0; }));
    const pid_t tid = started_as;
    if (ask_id) {
      EXPECT_EQ(id.load(), static_cast<DWORD>(tid));
    }
    EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_IDLE));
    // IDLE is nice 19, or SCHED_BATCH where the nice could not be undone.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    EXPECT_TRUE(nice == 19 || sched_getscheduler(tid) == SCHED_BATCH)
        << "the level never reached the thread (nice " << nice << ")";
    SetEvent(go);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(go);
  }
}

}  // namespace
