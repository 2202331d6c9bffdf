#include "testserver/connections/login_throttle.h"

#include <algorithm>

namespace {
// Addresses whose bookings are all in the past are forgotten once the table
// holds this many.
constexpr size_t kSweepAt = 4096;
}  // namespace

int64_t LoginThrottle::ReserveRefusal(uint32_t address, int64_t nowMs) {
  const int64_t tolerance = kLoginBurst * kLoginIntervalMs;
  if (due_.size() >= kSweepAt) {
    for (auto it = due_.begin(); it != due_.end();) it = it->second < nowMs - tolerance ? due_.erase(it) : ++it;
  }
  int64_t& due = due_[address];
  due = std::max(due, nowMs - tolerance);
  const int64_t answerAt = std::max(nowMs, due);
  due += kLoginIntervalMs;
  return answerAt;
}
