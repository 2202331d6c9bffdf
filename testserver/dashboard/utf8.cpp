// UTF-8 validation after the well-formed byte sequences of Unicode 3.9.
#include "testserver/dashboard/utf8.h"

std::string ValidUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = bytes[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t length = 0;
    // The lead byte narrows the second byte's range: E0 needs A0 or above, F0 needs 90 or above
    // (no overlong forms), ED allows up to 9F (no surrogates), and F4 allows up to 8F (nothing
    // above U+10FFFF).
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    // C0, C1, F5 to FF and stray continuation bytes keep length 0. They become one replacement
    // each.
    if (c >= 0xC2 && c <= 0xDF) length = 2;
    else if (c == 0xE0) length = 3, low = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) length = 3;
    else if (c == 0xED) length = 3, high = 0x9F;
    else if (c == 0xF0) length = 4, low = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) length = 4;
    else if (c == 0xF4) length = 4, high = 0x8F;
    size_t good = 0;
    if (length > 0) {
      good = 1;
      while (good < length && i + good < n) {
        unsigned char next = bytes[i + good];
        bool inRange = good == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
        if (!inRange) break;
        ++good;
      }
    }
    if (length > 0 && good == length) {
      out.append(text, i, length);
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      // For E2 82 followed by 'A', good is 2: both bytes become one U+FFFD and scanning resumes at
      // 'A'.
      i += good > 0 ? good : 1;  // a truncated sequence is one replacement
    }
  }
  return out;
}
