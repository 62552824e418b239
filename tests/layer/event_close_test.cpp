// An event's handle closed between timeSetEvent's lookup and the timer's
// attach: the timer, attached after the close, must set nothing.
#include <gtest/gtest.h>

#include <chrono>

#include "linux_layer/event.h"

namespace {

using linux_layer::Clock;
using linux_layer::Event;

TEST(EventClose, TimerAttachedAfterTheCloseSetsNothing) {
  for (const bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "manual reset" : "auto reset");
    Event event(manual, false);
    event.handle_closed();
    event.attach_timer(1, std::chrono::milliseconds(1), Clock::now());
    EXPECT_FALSE(event.wait(Clock::now() + std::chrono::milliseconds(30)))
        << "a timer attached after the close set the event";
    event.detach_timer(1);
  }
}

// The close applies what fell due before it, and nothing after.
TEST(EventClose, AppliesWhatFellDueBeforeTheClose) {
  Event event(false, false);
  event.attach_timer(1, std::chrono::milliseconds(1),
                     Clock::now() - std::chrono::milliseconds(5));
  event.handle_closed();
  EXPECT_TRUE(event.wait(Clock::now())) << "the expiries due were lost";
  EXPECT_FALSE(event.wait(Clock::now() + std::chrono::milliseconds(30)))
      << "an expiry after the close set the event";
  event.detach_timer(1);
}

}  // namespace
