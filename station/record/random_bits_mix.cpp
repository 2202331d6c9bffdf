// The portable fallback of RandomBits.
#include <cstdint>

#include "platform/clock.h"
#include "record/random_bits.h"

uint64_t MixedFallbackBits(uint64_t processId) {
  // Counts every call, so two calls in the same millisecond from one process still mix different
  // inputs.
  static uint64_t counter = 0;
  uint64_t local = 0;
  // The process id is shifted into the high half, away from the low bits where the millisecond
  // time mostly varies.
  uint64_t mix = static_cast<uint64_t>(GetRealClock().NowMs()) ^ (processId << 32) ^
                 reinterpret_cast<uintptr_t>(&local) ^ ++counter;
  // splitmix64 finaliser
  mix += 0x9E3779B97F4A7C15ull;
  mix = (mix ^ (mix >> 30)) * 0xBF58476D1CE4E5B9ull;
  mix = (mix ^ (mix >> 27)) * 0x94D049BB133111EBull;
  return mix ^ (mix >> 31);
}
