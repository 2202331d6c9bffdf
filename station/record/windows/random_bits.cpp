// Random bits from the system's generator through rand_s (Windows). rand_s
// needs no DLL beyond the C runtime; bcrypt.dll would have to ship along.
#define _CRT_RAND_S
#include <stdlib.h>
#include <windows.h>

#include "record/random_bits.h"

uint64_t RandomBits() {
  unsigned int high = 0, low = 0;
  if (rand_s(&high) == 0 && rand_s(&low) == 0) return (static_cast<uint64_t>(high) << 32) | low;
  return MixedFallbackBits(static_cast<uint64_t>(GetCurrentProcessId()));
}
