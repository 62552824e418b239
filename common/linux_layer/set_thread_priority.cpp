/*
 * Sets a thread's priority through its handle; a closed or non-thread handle, or a value
 * is_thread_priority rejects, returns FALSE before set_priority runs.
 */
#include "handle_table.h"
#include "thread_object.h"
#include "thread_priority.h"

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
  const auto thread =
      linux_layer::find_handle_as<linux_layer::ThreadObject>(hThread);
  if (!thread || !linux_layer::is_thread_priority(nPriority)) return FALSE;
  return thread->set_priority(nPriority) ? TRUE : FALSE;
}
