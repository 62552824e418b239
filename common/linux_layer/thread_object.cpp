#include "thread_object.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include "after_fork.h"
#include "check_call.h"
#include "scheduling.h"
#include "thread_priority.h"

namespace linux_layer {
namespace {

// The kernel's id of a thread just made, without waiting for it to run:
// the kernel encodes it in the thread's CPU-time clock id, the bitwise
// complement of the id shifted above three flag bits. 0 when unknown.
pid_t kernel_id_of(pthread_t thread) {
  // The flags of one thread's (4) scheduler time (2); any other clock,
  // a whole process's say, would name some other thread.
  constexpr clockid_t kThreadSchedFlags = 6;
  clockid_t clock{};
  if (pthread_getcpuclockid(thread, &clock) != 0) return 0;
  if ((clock & 7) != kThreadSchedFlags) return 0;
  const auto id = static_cast<pid_t>(~(clock >> 3));
  return id > 0 ? id : 0;
}

// Makes a detached thread running start(arg) as a thread of the layer
// starts: SCHED_OTHER from its first instruction, on the CPUs the process
// started with. Sets inherited when it took them from its creator. An
// error number on failure.
int create_detached(SIZE_T stack_size, void* (*start)(void*), void* arg,
                    pthread_t& thread, bool& inherited) {
  pthread_attr_t attributes;
  check_call(pthread_attr_init(&attributes), "pthread_attr_init");
  // Inherited where the creator has them already, which spares glibc
  // holding the new thread while it sets them and the wake that lets it
  // go: so woken, it was mostly queued on its creator's CPU, and raised at
  // once it ran there, before its creator.
  inherited = caller_starts_normal_threads();
  int error = 0;
  if (!inherited && !thread_attributes(attributes, SCHED_OTHER, 0))
    error = EINVAL;
  if (error == 0 && stack_size != 0) {
    const SIZE_T size =
        std::max(stack_size, static_cast<SIZE_T>(PTHREAD_STACK_MIN));
    error = pthread_attr_setstacksize(&attributes, size);
  }
  // Detached from the start, as a Windows thread's stack goes with its
  // end, open handles or not: nothing ever joins it, so no closer waits
  // for a thread below it to be scheduled for its return.
  if (error == 0)
    error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (error == 0) error = pthread_create(&thread, &attributes, start, arg);
  // A creator under SCHED_IDLE may not give a thread SCHED_OTHER without
  // rights; the thread then starts in the creator's class, which it cannot
  // leave either, rather than not at all.
  if (error == EPERM && !inherited &&
      pthread_attr_setinheritsched(&attributes, PTHREAD_INHERIT_SCHED) == 0) {
    error = pthread_create(&thread, &attributes, start, arg);
  }
  pthread_attr_destroy(&attributes);
  return error;
}

}  // namespace

std::shared_ptr<ThreadObject> ThreadObject::make(
    LPTHREAD_START_ROUTINE procedure, LPVOID parameter) {
  auto self = std::make_shared<ThreadObject>();
  self->procedure_ = procedure;
  self->parameter_ = parameter;
  self->generation_ = fork_generation();
  return self;
}

bool ThreadObject::start(SIZE_T stack_size, pid_t* id) {
  // The new thread owns one reference until its procedure has returned.
  std::unique_ptr<std::shared_ptr<ThreadObject>> reference;
  int error = 0;
  try {
    reference =
        std::make_unique<std::shared_ptr<ThreadObject>>(shared_from_this());
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  }
  pthread_t thread{};
  if (error == 0) {
    error = create_detached(stack_size, &ThreadObject::run, reference.get(),
                            thread, inherited_);
  }
  PiLock lock(mutex_);
  if (error != 0) {
    // Nobody may wait for a thread that never ran.
    ended_ = true;
    changed_.notify_all(lock);
    return false;
  }
  static_cast<void>(reference.release());  // now the thread's
  // Still 0, the id says the thread has not stored its own yet, so it is
  // alive and its pthread_t names it still. Stored only over that 0: the
  // thread may store its own meanwhile, and an id not read (0) must not
  // erase it, or a creator waiting for it would wait for good and levels
  // would be taken as granted without reaching the thread.
  if (tid_ == 0) {
    pid_t unknown = 0;
    tid_.compare_exchange_strong(unknown, kernel_id_of(thread));
  }
  // The thread's nice and slice are its creator's: they are not creation
  // attributes. Set here, before any SetThreadPriority can come, so the
  // thread itself never applies a level that a setter's may overtake.
  if (!placed_ && tid_ != 0) place(tid_);
  // Only where the kernel's id could not be read does its caller wait for
  // the thread to tell it.
  if (id != nullptr) {
    while (tid_ == 0) changed_.wait(lock);
    *id = tid_;
  }
  return true;
}

void* ThreadObject::run(void* arg) {
  auto* reference = static_cast<std::shared_ptr<ThreadObject>*>(arg);
  ThreadObject& self = **reference;
  self.take_place();
  self.procedure_(self.parameter_);
  {
    PiLock lock(self.mutex_);
    self.ended_ = true;
    self.changed_.notify_all(lock);
  }
  delete reference;
  return nullptr;
}

void ThreadObject::take_place() {
  const bool id_was_known = tid_.exchange(gettid()) != 0;
  take_normal_timer_slack();
  // Placed by its creator, as it mostly is before it runs, the thread takes
  // its scheduling as it is and never meets its creator at the lock.
  if (placed_) return;
  // Applied under the lock: applied without it, a level read before a
  // setter's could land after that setter's call returned, and undo it.
  PiLock lock(mutex_);
  if (!placed_) place(0);
  if (!id_was_known) changed_.notify_all(lock);
}

void ThreadObject::place(pid_t tid) {
  // A creator changed between its look and the clone passed on what it
  // changed to, though it may have changed back since: so the thread's own
  // CPUs are looked at, and its class is set with its nice.
  if (inherited_) give_start_cpus(tid);
  apply_thread_priority(tid, level_);
  placed_ = true;
}

bool ThreadObject::came_along() const {
  return generation_ == fork_generation();
}

bool ThreadObject::set_priority(int level) {
  // Under the thread's lock, so its kernel id cannot have passed to another
  // thread or process by the time it is used: the thread cannot end
  // meanwhile.
  PiLock lock(mutex_);
  if (ended_ || !came_along()) return false;
  // Where the kernel did not tell the id of a thread that has not run yet,
  // the thread takes its level itself as it starts.
  if (tid_ == 0) {
    level_ = level;
    return true;
  }
  // Applied at once, before the thread has run too: left for the thread to
  // take, it would wait for its first slice as a normal thread, behind every
  // real-time one (a spinning real-time creator on its CPU for good). A
  // level refused is not the thread's, and is not recorded.
  if (!apply_thread_priority(tid_, level)) return false;
  level_ = level;
  return true;
}

bool ThreadObject::wait(const Deadline& deadline) {
  // As far as a forked child can tell, a thread that stayed behind ended.
  if (!came_along()) return true;
  PiLock lock(mutex_);
  while (!ended_) {
    if (!changed_.wait_until(lock, deadline)) return ended_;
  }
  return true;
}

}  // namespace linux_layer
