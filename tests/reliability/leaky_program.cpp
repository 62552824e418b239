// Leaves an event open at exit, so the handle audit has something to find.
#include "platform.h"

int main() {
  CreateEventA(nullptr, FALSE, FALSE, nullptr);
  return 0;
}
