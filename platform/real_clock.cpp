// The real clock on POSIX.
#include <poll.h>
#include <sys/prctl.h>
#include <time.h>

#include <cerrno>
#include <chrono>

#include "platform/clock.h"

#include "platform/wait_tally.h"

namespace {

// The kernel delays a sleeping thread's wake-up by up to its timer slack
// (50 us by default) to group wake-ups; the station's waits are few and
// want to end on time. Set once per thread that sleeps.
void UseLeastTimerSlack() {
  thread_local bool done = false;
  if (done) return;
  done = true;
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

// Sleeps until an absolute time of the given system clock, resuming after
// signals.
void SleepUntil(clockid_t clock, const timespec& deadline) {
  UseLeastTimerSlack();
  while (clock_nanosleep(clock, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

// A fixed wait wakes this much before its end and spends the rest looking
// at the clock: a thread woken from a sleep runs up to about 100-200 us late
// (more on a virtual machine), which would be added to every one of the
// program's fixed waits. The early wake-up costs at most this much CPU time
// per wait.
constexpr int64_t kWakeEarlyNs = 200000;

int64_t NanosOf(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

timespec FromNanos(int64_t ns) {
  timespec t;
  t.tv_sec = static_cast<time_t>(ns / 1000000000);
  t.tv_nsec = static_cast<long>(ns % 1000000000);
  return t;
}

// Sleeps until kWakeEarlyNs before the deadline, then waits out the rest
// on the clock, so that the wait ends when it is due.
void SleepUntilPrecisely(clockid_t clock, const timespec& deadline) {
  const int64_t end = NanosOf(deadline);
  timespec now;
  clock_gettime(clock, &now);
  if (end - NanosOf(now) > kWakeEarlyNs) {
    SleepUntil(clock, FromNanos(end - kWakeEarlyNs));
  }
  do {
    clock_gettime(clock, &now);
  } while (NanosOf(now) < end);
}

}  // namespace

int Clock::WaitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN) != 0 ? 1 : 0;
}

int ReadableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0 ? 1 : 0;
}

void RealClock::SleepMs(uint32_t milliseconds) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  SleepUntilPrecisely(CLOCK_MONOTONIC, FromNanos(NanosOf(now) + static_cast<int64_t>(milliseconds) * 1000000));
}

void RealClock::SleepUntilUs(int64_t deadlineUs) { SleepUntil(CLOCK_REALTIME, FromNanos(deadlineUs * 1000)); }

int RealClock::WaitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int ready = poll(&p, 1, timeoutMs);
  if (ready > 0 && (p.revents & POLLIN) != 0) return 1;
  // Hung up or in error without data: not readable; pause briefly so that a
  // caller's loop does not spin on a descriptor that stays in that state.
  if (ready > 0 && timeoutMs > 0) SleepMs(timeoutMs < 10 ? static_cast<uint32_t>(timeoutMs) : 10);
  return 0;
}

int64_t RealClock::NowSeconds() { return NowMs() / 1000; }

int64_t RealClock::NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t RealClock::NowUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

