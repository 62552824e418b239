/*
 * Starts a thread at once and returns its handle; any creation flag, such as a suspended start,
 * gets null.
 */
#include "thread_object.h"

HANDLE CreateThread(LPSECURITY_ATTRIBUTES /*lpThreadAttributes*/,
                    SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags,
                    LPDWORD lpThreadId) {
  if (dwCreationFlags != 0 || lpStartAddress == nullptr) return nullptr;
  auto thread = posix_layer::ThreadObject::start(lpStartAddress, lpParameter,
                                                 dwStackSize);
  if (!thread) return nullptr;
  // The id is read before the move below gives thread away.
  if (lpThreadId != nullptr) *lpThreadId = static_cast<DWORD>(thread->tid());
  return posix_layer::insert_handle(std::move(thread));
}
