#include "thread_object.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace posix_layer {
namespace {

thread_local ThreadObject* current_thread = nullptr;

void check(int error, const char* call) {
  if (error == 0) return;
  std::fprintf(stderr, "%s failed: %s\n", call, std::strerror(error));
  std::abort();
}

}  // namespace

std::shared_ptr<ThreadObject> ThreadObject::start(
    LPTHREAD_START_ROUTINE procedure, LPVOID parameter, SIZE_T stack_size) {
  auto self = std::make_shared<ThreadObject>();
  self->procedure_ = procedure;
  self->parameter_ = parameter;

  pthread_attr_t attributes;
  check(pthread_attr_init(&attributes), "pthread_attr_init");
  if (stack_size != 0) {
    const SIZE_T size = std::max(stack_size, static_cast<SIZE_T>(PTHREAD_STACK_MIN));
    if (pthread_attr_setstacksize(&attributes, size) != 0) {
      pthread_attr_destroy(&attributes);
      return nullptr;
    }
  }
  // The new thread owns one reference until its procedure has returned.
  auto* reference = new std::shared_ptr<ThreadObject>(self);
  const int error =
      pthread_create(&self->thread_, &attributes, &ThreadObject::run, reference);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    delete reference;
    return nullptr;
  }
  self->started_ = true;
  std::unique_lock lock(self->mutex_);
  self->changed_.wait(lock, [&] { return self->tid_ != 0; });
  return self;
}

void* ThreadObject::run(void* arg) {
  auto* reference = static_cast<std::shared_ptr<ThreadObject>*>(arg);
  ThreadObject& self = **reference;
  current_thread = &self;
  {
    std::lock_guard lock(self.mutex_);
    self.tid_ = gettid();
  }
  self.changed_.notify_all();
  self.procedure_(self.parameter_);
  {
    std::lock_guard lock(self.mutex_);
    self.ended_ = true;
  }
  self.changed_.notify_all();
  delete reference;
  return nullptr;
}

ThreadObject* ThreadObject::current() { return current_thread; }

ThreadObject::~ThreadObject() {
  // The last reference goes either on the thread itself, after its
  // procedure, or elsewhere once the thread has dropped its own, when all
  // that is left of it is its return: join it then so nothing outlives exit.
  if (!started_) return;
  if (pthread_equal(thread_, pthread_self())) {
    pthread_detach(thread_);
  } else {
    pthread_join(thread_, nullptr);
  }
}

bool ThreadObject::wait(const Deadline& deadline) {
  std::unique_lock lock(mutex_);
  const auto ended = [this] { return ended_; };
  if (!deadline) {
    changed_.wait(lock, ended);
    return true;
  }
  return changed_.wait_until(lock, *deadline, ended);
}

}  // namespace posix_layer
