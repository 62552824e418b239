// The thread object behind CreateThread's handles.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>

#include "kernel_object.h"
#include "pi_mutex.h"

namespace linux_layer {

class ThreadObject final : public KernelObject,
                           public std::enable_shared_from_this<ThreadObject> {
 public:
  // A thread object for procedure(parameter), not yet running. Throws
  // std::bad_alloc when memory runs out.
  static std::shared_ptr<ThreadObject> make(LPTHREAD_START_ROUTINE procedure,
                                            LPVOID parameter);

  // Starts the procedure on a new thread and returns without waiting for it
  // to run; with id, stores the thread's kernel id there (where the kernel
  // does not tell it at once, that waits for the thread). False when no
  // thread can be started, memory included (the object then counts as
  // ended, so no wait on it hangs).
  bool start(SIZE_T stack_size, pid_t* id);

  // Blocks until the procedure has returned or the deadline passes.
  bool wait(const Deadline& deadline) override;

  // Puts the thread at a SetThreadPriority level, before it first runs too,
  // so that it starts at that level. Does not wait for it. False when the
  // thread has ended or the kernel grants nothing.
  bool set_priority(int level);

 private:
  static void* run(void* arg);
  // On the new thread, before its procedure: its place in the scheduler,
  // unless its creator gave it one already. Then it does not block; else it
  // takes the thread's lock.
  void take_place();
  // Under the lock, before the thread's procedure: gives thread tid (0: the
  // caller) its CPUs where it inherited others, and its level. Does not block.
  void place(pid_t tid) REQUIRES(mutex_);
  // False in a forked child: the thread stayed behind in its parent.
  bool came_along() const;

  PiMutex mutex_;
  PiCondition changed_;
  // Written by the creator and the thread alike, with the same value.
  std::atomic<pid_t> tid_ = 0;
  int level_ GUARDED_BY(mutex_) = THREAD_PRIORITY_NORMAL;  // last granted
  // Set, under the lock, once the thread has its own nice and slice (its
  // creator's are inherited), from its creator or itself.
  std::atomic<bool> placed_ = false;
  // Set before the clone: the thread took its creator's class and CPUs,
  // which its placer checks, as its creator may have changed meanwhile.
  bool inherited_ = false;
  bool ended_ GUARDED_BY(mutex_) = false;
  unsigned generation_ = 0;  // the fork generation the thread runs in
  LPTHREAD_START_ROUTINE procedure_ = nullptr;
  LPVOID parameter_ = nullptr;
};

}  // namespace linux_layer
