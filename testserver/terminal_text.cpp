/*
 * Escapes device text for a terminal (TerminalSafe) and for a JSON string literal (JsonString).
 * Both walk the text byte by byte and take a byte from 0x80 up as text only when Utf8Sequence
 * finds a whole well-formed sequence starting there. Otherwise they emit one AppendEscaped escape
 * for that single byte and move on, so a bad byte never swallows the bytes after it.
 */
#include "testserver/terminal_text.h"

#include <cstdint>
#include <cstdio>

namespace {

// Length of the well-formed UTF-8 sequence at text[at] (2 to 4), or 0 when
// the bytes there are not one. *codePoint receives its value.
size_t Utf8Sequence(const std::string& text, size_t at, uint32_t* codePoint) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length;
  uint32_t value;
  uint32_t minimum;
  // C0 and C1 leads could only encode values below 0x80, and leads above F4 values beyond
  // U+10FFFF, so they are refused before reading on.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values above U+10FFFF and UTF-16
  // surrogates.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *codePoint = value;
  return length;
}

void AppendEscaped(std::string* out, const char* format, unsigned value) {
  char escaped[8];
  snprintf(escaped, sizeof escaped, format, value);
  *out += escaped;
}

}  // namespace

std::string TerminalSafe(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t point = 0;
    const size_t length = c >= 0x80 ? Utf8Sequence(text, i, &point) : 0;
    if (c == '\\') {
      out += "\\\\";
      ++i;
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
    } else if (length != 0 && point >= 0xA0) {  // not a C1 control
      out.append(text, i, length);
      i += length;
    } else {
      AppendEscaped(&out, "\\x%02X", c);
      ++i;
    }
  }
  return out;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t point = 0;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      AppendEscaped(&out, "\\u%04x", c);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (size_t length = Utf8Sequence(text, i, &point); length != 0) {
      out.append(text, i, length);
      i += length;
    } else {
      AppendEscaped(&out, "\\u%04x", c);
      ++i;
    }
  }
  return out + "\"";
}
