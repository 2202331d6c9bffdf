// The real clock's fixed waits wake early and wait out the rest on the
// clock: they must still never end before they are due, whatever the
// length (shorter than the early wake-up, about as long, longer).
#include <gtest/gtest.h>

#include <chrono>

#include "platform/clock.h"

namespace {

TEST(RealClock, AFixedWaitNeverEndsEarly) {
  RealClock clock;
  for (uint32_t ms : {0u, 1u, 2u, 5u, 20u}) {
    SCOPED_TRACE(ms);
    for (int i = 0; i < 5; ++i) {
      auto start = std::chrono::steady_clock::now();
      clock.SleepMs(ms);
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(took).count(), int64_t{ms} * 1000);
    }
  }
}

}  // namespace
