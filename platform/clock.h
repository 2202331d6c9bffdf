// The program's one clock seam: every wait and every calendar reading of the
// station (and of the virtual bench) goes through the current Clock, so that
// tests can put a virtual clock there and a run's waits take no wall time.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class Clock {
 public:
  virtual ~Clock() = default;
  virtual void SleepMs(uint32_t milliseconds) = 0;
  // Calendar time in seconds since 1970-01-01 UTC.
  virtual int64_t NowSeconds() = 0;
  // Calendar time in milliseconds since 1970-01-01 UTC.
  virtual int64_t NowMs() = 0;
  // Calendar time in microseconds since 1970-01-01 UTC.
  virtual int64_t NowUs() { return NowMs() * 1000; }
  // Sleeps until the calendar time deadlineUs (returns at once when it has
  // passed): a loop that paces itself aims at its schedule, so the lateness
  // of one wake-up is not added to the next.
  virtual void SleepUntilUs(int64_t deadlineUs);
  // Waits until fd is readable or timeoutMs have passed: 1 when readable,
  // 0 otherwise. It may return 0 early; callers loop on their own deadline.
  virtual int WaitReadable(int fd, int timeoutMs);
};

// Wall-clock time and real sleeps. Sleeps run with the least timer slack
// the system grants, so that a wait ends when it is due rather than up to
// the default 50 us later.
class RealClock : public Clock {
 public:
  void SleepMs(uint32_t milliseconds) override;
  int64_t NowSeconds() override;
  int64_t NowMs() override;
  int64_t NowUs() override;
  void SleepUntilUs(int64_t deadlineUs) override;
  int WaitReadable(int fd, int timeoutMs) override;
};

// Time that only moves when somebody sleeps. Safe to read from other threads
// (the in-process bench reads it while the station sleeps).
class VirtualClock : public Clock {
 public:
  // Starts at the given calendar time in ms (default: the real time now).
  explicit VirtualClock(int64_t startMs = -1);
  void SleepMs(uint32_t milliseconds) override;
  int64_t NowSeconds() override;
  int64_t NowMs() override;
  // Sleeps the whole milliseconds up to the deadline.
  void SleepUntilUs(int64_t deadlineUs) override;
  // Runs the settle hooks and looks at fd; when it is not readable, time
  // moves on by one millisecond (at most timeoutMs) and it looks again.
  int WaitReadable(int fd, int timeoutMs) override;
  // Moves time forward without sleeping.
  void Advance(int64_t milliseconds);
  // Total virtual time slept so far, in ms.
  int64_t SleptMs() const { return slept_.load(); }
  // Hooks run at the start of every SleepMs, before time moves, and again
  // after it moved: an in-process peer (the bench's multimeter, say)
  // finishes what it was asked to do, and what fell due during the sleep,
  // before the sleeper looks at the result. Hooks must not sleep.
  void AddSettleHook(std::function<void()> hook);
  void ClearSettleHooks();

 private:
  std::atomic<int64_t> nowMs_;
  std::atomic<int64_t> slept_{0};
  std::mutex hooksMutex_;
  std::vector<std::function<void()>> hooks_;
};

// The clock in use; a RealClock unless a test installed another.
Clock& GetClock();
// The program's real clock (also while another clock is installed).
RealClock& GetRealClock();
// Installs a clock (null restores the real clock). Not owned.
void SetClock(Clock* clock);

// Shorthands on the current clock. SleepMs is the program's fixed wait and
// SleepUntilUs a paced one; both are counted in the wait tally.
void SleepMs(uint32_t milliseconds);
void SleepUntilUs(int64_t deadlineUs);
int64_t NowSeconds();
int64_t NowMs();
int64_t NowUs();
