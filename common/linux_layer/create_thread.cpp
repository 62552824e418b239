#include <sys/types.h>

#include <new>

#include "handle_table.h"
#include "thread_object.h"

HANDLE CreateThread(LPSECURITY_ATTRIBUTES /*lpThreadAttributes*/,
                    SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags,
                    LPDWORD lpThreadId) try {
  if (dwCreationFlags != 0 || lpStartAddress == nullptr) return nullptr;
  auto thread = linux_layer::ThreadObject::make(lpStartAddress, lpParameter);
  // The handle first: once the procedure runs, nothing may fail any more.
  const HANDLE handle = linux_layer::insert_handle(thread);
  pid_t id = 0;
  if (!thread->start(dwStackSize, lpThreadId != nullptr ? &id : nullptr)) {
    linux_layer::remove_handle(handle);
    return nullptr;
  }
  if (lpThreadId != nullptr) *lpThreadId = static_cast<DWORD>(id);
  return handle;
} catch (const std::bad_alloc&) {
  // No exception may cross the C interface: out of memory is a failure.
  return nullptr;
}
