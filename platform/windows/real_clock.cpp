// The real clock on Windows: Sleep, time and the system time in ms.
#include <windows.h>

#include <ctime>

#include "platform/clock.h"

void RealClock::SleepMs(uint32_t milliseconds) {
  sleeps_++;
  slept_ += milliseconds;
  Sleep(milliseconds);
}

int64_t RealClock::NowSeconds() { return static_cast<int64_t>(time(nullptr)); }

int64_t RealClock::NowMs() {
  // FILETIME: 100 ns units since 1601-01-01 UTC.
  constexpr int64_t kEpochDifferenceMs = 11644473600000LL;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  int64_t ticks = (static_cast<int64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return ticks / 10000 - kEpochDifferenceMs;
}
