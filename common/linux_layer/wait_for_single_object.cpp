#include "handle_table.h"

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  // The reference keeps the object alive even if another thread closes the
  // handle while this wait blocks.
  const auto object = linux_layer::find_handle(hHandle);
  if (!object) return WAIT_FAILED;
  return object->wait(linux_layer::deadline_after(dwMilliseconds))
             ? WAIT_OBJECT_0
             : WAIT_TIMEOUT;
}
