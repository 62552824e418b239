#include "handle_table.h"

BOOL CloseHandle(HANDLE hObject) {
  const auto object = linux_layer::remove_handle(hObject);
  if (!object) return FALSE;
  // A thread object outlives its handle while its thread runs: the thread
  // holds its own reference, so closing never stops or waits for it. An
  // event's timers set it through its handle, so they set it no more.
  object->handle_closed();
  return TRUE;
}
