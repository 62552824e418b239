#include "handle_table.h"

BOOL CloseHandle(HANDLE hObject) {
  // A thread object outlives its handle while its thread runs: the thread
  // holds its own reference, so closing never stops or waits for it.
  return linux_layer::remove_handle(hObject) ? TRUE : FALSE;
}
