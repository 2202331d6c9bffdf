// The server's option texts: listen address, number ranges, station logins.
#include "testserver/vocabulary/option_text.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "testserver/vocabulary/hex_text.h"

namespace {

// A 0x or 0X prefix always means hex, even when hex is false. Without the prefix, hex chooses bare
// hex digits over decimal. "0x" alone is only two characters, so it reaches the later branches and
// fails on the x either way.
bool ParseNumber(const std::string& text, bool hex, uint64_t* value) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    return text.size() - 2 <= 16 && ParseHexDigits(text.substr(2), 1, 16, value);
  if (hex) return text.size() <= 16 && ParseHexDigits(text, 1, 16, value);
  // At most nineteen decimal digits keeps strtoull inside uint64_t: 9999999999999999999 is below
  // 2^64, so no range check follows.
  if (text.empty() || text.size() > 19) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  *value = strtoull(text.c_str(), nullptr, 10);
  return true;
}

}  // namespace

bool ParseListen(const std::string& text, std::string* host, int* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  uint64_t value = 0;
  if (!ParseNumber(text.substr(colon + 1), false, &value) || value > 65535) return false;
  in_addr probe;
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &probe) != 1) return false;
  *host = text.substr(0, colon);
  *port = static_cast<int>(value);
  return true;
}

bool ParseHostPort(const std::string& text, std::string* host, int* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  uint64_t value = 0;
  if (!ParseNumber(text.substr(colon + 1), false, &value) || value == 0 || value > 65535) return false;
  std::string name = text.substr(0, colon);
  // Only letters, digits, dots and hyphens pass, up to 253 characters. The name is only checked
  // here, not resolved.
  if (name.size() > 253 || name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
                               std::string::npos)
    return false;
  *host = name;
  *port = static_cast<int>(value);
  return true;
}

bool ParseRange(const std::string& text, bool hex, Range* range) {
  size_t dash = text.find('-');
  if (dash == std::string::npos) return false;
  Range parsed{};
  // Both ends use the same hex choice, and a first of 0 is refused. "5-5" is a one-number range.
  // The split is at the first dash, so "0x10-0x20" works.
  if (!ParseNumber(text.substr(0, dash), hex, &parsed.first) ||
      !ParseNumber(text.substr(dash + 1), hex, &parsed.last) || parsed.first == 0 ||
      parsed.first > parsed.last)
    return false;
  *range = parsed;
  return true;
}

bool ParseStation(const std::string& text, uint32_t* id, uint32_t* password) {
  // Both halves must be exactly eight hex digits, so "00001702:0000ABCD" gives id 0x1702. A second
  // colon makes the password half fail.
  size_t colon = text.find(':');
  uint64_t a = 0, b = 0;
  if (colon == std::string::npos || !ParseHexDigits(text.substr(0, colon), 8, 8, &a) ||
      !ParseHexDigits(text.substr(colon + 1), 8, 8, &b))
    return false;
  *id = static_cast<uint32_t>(a);
  *password = static_cast<uint32_t>(b);
  return true;
}
