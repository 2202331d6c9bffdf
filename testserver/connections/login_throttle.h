// Refused logins answered at a bounded rate per source address, so that a
// station's 32-bit password cannot be guessed at the speed of the link.
// The first kLoginBurst refusals of an address are answered at once, then one
// every kLoginIntervalMs (about 10 a second). Accepted logins are never held.
#pragma once
#include <cstdint>
#include <map>

constexpr int64_t kLoginIntervalMs = 100;
constexpr int64_t kLoginBurst = 10;

class LoginThrottle {
 public:
  // The time (ms, the caller's clock) at which a refusal that came now from
  // address may be answered; each call books one answer.
  int64_t ReserveRefusal(uint32_t address, int64_t nowMs);

 private:
  // Per address: when the next refusal would be due if none were held back
  // (the answers booked run ahead of now by at most what was refused).
  std::map<uint32_t, int64_t> due_;
};
