// The real clock on Windows: Sleep, time and the system time.
#include <windows.h>

#include <ctime>

#include "platform/clock.h"

namespace {

// FILETIME: 100 ns units since 1601-01-01 UTC.
int64_t SystemTimeUs() {
  constexpr int64_t kEpochDifferenceUs = 11644473600000000LL;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  int64_t ticks = (static_cast<int64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return ticks / 10 - kEpochDifferenceUs;
}

}  // namespace

// Descriptors cannot be waited on here: the Windows COM port polls its own
// input queue, so these only pace a caller's loop.
int Clock::WaitReadable(int, int timeoutMs) {
  if (timeoutMs > 0) SleepMs(1);
  return 0;
}

int ReadableNow(int) { return 0; }

void RealClock::SleepMs(uint32_t milliseconds) { Sleep(milliseconds); }

void RealClock::SleepUntilUs(int64_t deadlineUs) {
  int64_t left = deadlineUs - NowUs();
  if (left > 0) Sleep(static_cast<DWORD>((left + 999) / 1000));
}

int RealClock::WaitReadable(int fd, int timeoutMs) { return Clock::WaitReadable(fd, timeoutMs); }

int64_t RealClock::NowSeconds() { return static_cast<int64_t>(time(nullptr)); }

int64_t RealClock::NowMs() { return SystemTimeUs() / 1000; }

int64_t RealClock::NowUs() { return SystemTimeUs(); }
