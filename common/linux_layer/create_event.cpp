#include <memory>
#include <new>

#include "event.h"
#include "handle_table.h"

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES /*lpEventAttributes*/,
                    BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) try {
  if (lpName != nullptr) return nullptr;
  return linux_layer::insert_handle(std::make_shared<linux_layer::Event>(
      bManualReset != FALSE, bInitialState != FALSE));
} catch (const std::bad_alloc&) {
  // No exception may cross the C interface: out of memory is a failure.
  return nullptr;
}
