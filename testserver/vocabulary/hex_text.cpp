/*
 * Parses and formats the hexadecimal numbers used for identifiers. ParseHexDigits accepts a run of
 * hex digits in either case whose length falls within given bounds. StationCode pads to eight
 * upper-case digits, and DeviceDigits pads to sixteen. DeviceHex puts 0x in front of DeviceDigits.
 */
#include "testserver/vocabulary/hex_text.h"

#include <cstdio>

bool ParseHexDigits(const std::string& text, size_t minDigits, size_t maxDigits, uint64_t* value) {
  // The 16-digit cap keeps result below 2^64 whatever maxDigits the caller passes, so the
  // accumulation never overflows.
  if (text.empty() || text.size() < minDigits || text.size() > maxDigits || text.size() > 16) return false;
  uint64_t result = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else return false;
    result = result * 16 + static_cast<uint64_t>(digit);
  }
  *value = result;
  return true;
}

std::string StationCode(uint32_t station) {
  char text[16];
  snprintf(text, sizeof text, "%08X", station);
  return text;
}

std::string DeviceDigits(uint64_t device, bool upper) {
  char text[24];
  snprintf(text, sizeof text, upper ? "%016llX" : "%016llx", static_cast<unsigned long long>(device));
  return text;
}

std::string DeviceHex(uint64_t device) { return "0x" + DeviceDigits(device); }
