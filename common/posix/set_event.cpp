/*
 * Sets or resets the event behind a handle; a handle that yields no event returns FALSE.
 */
#include "event.h"

BOOL SetEvent(HANDLE hEvent) {
  const auto event = posix_layer::find_handle_as<posix_layer::Event>(hEvent);
  if (!event) return FALSE;
  event->set();
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  const auto event = posix_layer::find_handle_as<posix_layer::Event>(hEvent);
  if (!event) return FALSE;
  event->reset();
  return TRUE;
}
