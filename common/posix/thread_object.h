// The thread object behind CreateThread's handles.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <condition_variable>
#include <mutex>

#include "kernel_object.h"

namespace posix_layer {

class ThreadObject final : public KernelObject {
 public:
  ~ThreadObject() override;

  // Starts procedure(parameter) on a new thread and returns once it runs,
  // its system id known. Null when the system cannot start a thread.
  static std::shared_ptr<ThreadObject> start(LPTHREAD_START_ROUTINE procedure,
                                             LPVOID parameter,
                                             SIZE_T stack_size);

  // Blocks until the procedure has returned or the deadline passes.
  bool wait(const Deadline& deadline) override;

  // The kernel's id of the thread, for priority changes and ids.
  pid_t tid() const { return tid_; }

 private:
  static void* run(void* arg);

  std::mutex mutex_;
  std::condition_variable changed_;
  pthread_t thread_{};
  bool started_ = false;
  pid_t tid_ = 0;
  bool ended_ = false;
  LPTHREAD_START_ROUTINE procedure_ = nullptr;
  LPVOID parameter_ = nullptr;
};

}  // namespace posix_layer
