// Kernel objects behind HANDLEs: events and threads. The table that maps
// handles to them is handle_table.h.
#pragma once

#include "clock.h"

namespace linux_layer {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // Blocks until the object is signalled or the deadline passes; true when
  // signalled. An auto-reset event consumes its signal here.
  virtual bool wait(const Deadline& deadline) = 0;
  // Called once its handle is closed, after no lookup can find it any more.
  // Does not block beyond the object's own lock.
  virtual void handle_closed() {}
};

}  // namespace linux_layer
