#include "platform/clock.h"

#include <poll.h>
#include <sys/prctl.h>
#include <time.h>

#include <cerrno>
#include <chrono>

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

timespec ToTimespec(int64_t us) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(us / 1000000);
  ts.tv_nsec = static_cast<long>(us % 1000000) * 1000;
  return ts;
}

// Sleeps until an absolute time of the given system clock, resuming after
// signals.
void SleepUntil(clockid_t clock, const timespec& deadline) {
  UseLeastTimerSlack();
  while (clock_nanosleep(clock, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

}  // namespace

void Clock::SleepUntilUs(int64_t deadlineUs) {
  int64_t left = deadlineUs - NowUs();
  if (left > 0) SleepMs(static_cast<uint32_t>((left + 999) / 1000));
}

int Clock::WaitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN) != 0 ? 1 : 0;
}

void RealClock::SleepMs(uint32_t milliseconds) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t deadline = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000 +
                     static_cast<int64_t>(milliseconds) * 1000;
  SleepUntil(CLOCK_MONOTONIC, ToTimespec(deadline));
}

void RealClock::SleepUntilUs(int64_t deadlineUs) { SleepUntil(CLOCK_REALTIME, ToTimespec(deadlineUs)); }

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

VirtualClock::VirtualClock(int64_t startMs) : nowMs_(startMs >= 0 ? startMs : RealClock().NowMs()) {}

void VirtualClock::SleepMs(uint32_t milliseconds) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lock(hooksMutex_);
    hooks = hooks_;
  }
  for (auto& hook : hooks) hook();
  nowMs_ += milliseconds;
  slept_ += milliseconds;
  // And once more at the end: what fell due during the sleep (an answer
  // that takes time) is there when the sleeper wakes, as on the real clock.
  if (milliseconds > 0)
    for (auto& hook : hooks) hook();
}

void VirtualClock::SleepUntilUs(int64_t deadlineUs) {
  int64_t left = deadlineUs - NowMs() * 1000;
  if (left > 0) SleepMs(static_cast<uint32_t>((left + 999) / 1000));
}

int VirtualClock::WaitReadable(int fd, int timeoutMs) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lock(hooksMutex_);
    hooks = hooks_;
  }
  for (auto& hook : hooks) hook();
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) return 1;
  if (timeoutMs <= 0) return 0;
  SleepMs(1);
  p.revents = 0;
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0 ? 1 : 0;
}

int64_t VirtualClock::NowSeconds() { return nowMs_.load() / 1000; }
int64_t VirtualClock::NowMs() { return nowMs_.load(); }
void VirtualClock::Advance(int64_t milliseconds) { nowMs_ += milliseconds; }

void VirtualClock::AddSettleHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(hooksMutex_);
  hooks_.push_back(std::move(hook));
}

void VirtualClock::ClearSettleHooks() {
  std::lock_guard<std::mutex> lock(hooksMutex_);
  hooks_.clear();
}

namespace {
RealClock g_realClock;
std::atomic<Clock*> g_clock{&g_realClock};
}  // namespace

Clock& GetClock() { return *g_clock.load(); }
RealClock& GetRealClock() { return g_realClock; }
void SetClock(Clock* clock) { g_clock.store(clock != nullptr ? clock : &g_realClock); }

void SleepMs(uint32_t milliseconds) {
  Clock& clock = GetClock();
  int64_t start = clock.NowUs();
  clock.SleepMs(milliseconds);
  TallyWait(WaitKind::kFixedSleep, static_cast<int64_t>(milliseconds) * 1000, clock.NowUs() - start);
}

void SleepUntilUs(int64_t deadlineUs) {
  Clock& clock = GetClock();
  int64_t start = clock.NowUs();
  if (deadlineUs <= start) return;
  clock.SleepUntilUs(deadlineUs);
  TallyWait(WaitKind::kPacedSleep, deadlineUs - start, clock.NowUs() - start);
}

int64_t NowSeconds() { return GetClock().NowSeconds(); }
int64_t NowMs() { return GetClock().NowMs(); }
int64_t NowUs() { return GetClock().NowUs(); }
