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
};

}  // namespace linux_layer
