// 64 random bits for the run record's identity.
#pragma once
#include <cstdint>

// 64 bits from the system's random source; when it cannot be read, a mix of
// the time, the process and an address, which still differs between runs of
// one station but is not unpredictable.
uint64_t RandomBits();

// The fallback of RandomBits: the time, the process id and an address,
// mixed (splitmix64 finaliser).
uint64_t MixedFallbackBits(uint64_t processId);
