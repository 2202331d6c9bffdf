/*
 * Implements the clock seam: the base Clock rounds a deadline up to whole-millisecond sleeps,
 * VirtualClock moves its own time only when asked to sleep or advance and runs its settle hooks
 * around each sleep, and the free functions route every wait through the installed clock and
 * record planned against actual time in the wait tally. SetClock swaps the global pointer
 * atomically, falling back to the real clock.
 */
#include "platform/clock.h"
#include "platform/wait_tally.h"

// True when fd has data to read now (the platform's side, in real_clock*.cpp).
int ReadableNow(int fd);

void Clock::SleepUntilUs(int64_t deadlineUs) {
  int64_t left = deadlineUs - NowUs();
  // Rounds up so the sleep never ends before the deadline: 1500 us left gives 2 ms.
  if (left > 0) SleepMs(static_cast<uint32_t>((left + 999) / 1000));
}

// A negative start reads the real clock once; from then on time moves only through sleeps and
// Advance.
VirtualClock::VirtualClock(int64_t startMs) : nowMs_(startMs >= 0 ? startMs : RealClock().NowMs()) {}

void VirtualClock::SleepMs(uint32_t milliseconds) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lock(hooksMutex_);
    // The hooks are copied under the lock and run after it is released, so a hook that adds or
    // clears hooks does not deadlock on the mutex.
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
  if (ReadableNow(fd)) return 1;
  if (timeoutMs <= 0) return 0;
  // Sleeping one virtual millisecond runs the hooks twice more, giving an in-process peer the
  // chance to make fd readable before the second look.
  SleepMs(1);
  return ReadableNow(fd);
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
  // A deadline already reached returns at once and is not tallied.
  if (deadlineUs <= start) return;
  clock.SleepUntilUs(deadlineUs);
  TallyWait(WaitKind::kPacedSleep, deadlineUs - start, clock.NowUs() - start);
}

int64_t NowSeconds() { return GetClock().NowSeconds(); }
int64_t NowMs() { return GetClock().NowMs(); }
int64_t NowUs() { return GetClock().NowUs(); }
