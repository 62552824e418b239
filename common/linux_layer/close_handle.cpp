#include "kernel_object.h"

BOOL CloseHandle(HANDLE hObject) {
  // Threads detach in their destructor path, so closing never stops one.
  return linux_layer::remove_handle(hObject) ? TRUE : FALSE;
}
