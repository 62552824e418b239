/*
 * Makes an unnamed event and returns its handle; a request for a named one gets null.
 */
#include <memory>

#include "event.h"

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES /*lpEventAttributes*/,
                    BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
  if (lpName != nullptr) return nullptr;
  return posix_layer::insert_handle(std::make_shared<posix_layer::Event>(
      bManualReset != FALSE, bInitialState != FALSE));
}
