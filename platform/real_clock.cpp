// The real clock on POSIX.
#include <chrono>
#include <thread>

#include "platform/clock.h"

void RealClock::SleepMs(uint32_t milliseconds) {
  sleeps_++;
  slept_ += milliseconds;
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int64_t RealClock::NowSeconds() { return NowMs() / 1000; }

int64_t RealClock::NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
