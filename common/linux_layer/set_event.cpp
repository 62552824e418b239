/*
 * Sets or resets the event behind a handle, holding a reference so that a concurrent close cannot
 * free it mid-call.
 */
#include "event.h"
#include "handle_table.h"

BOOL SetEvent(HANDLE hEvent) {
  const auto event = linux_layer::find_handle_as<linux_layer::Event>(hEvent);
  if (!event) return FALSE;
  event->set();
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  const auto event = linux_layer::find_handle_as<linux_layer::Event>(hEvent);
  if (!event) return FALSE;
  event->reset();
  return TRUE;
}
