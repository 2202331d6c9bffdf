// Terminal-safe and UTF-8-valid text.
#include "testserver/vocabulary/text_safety.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Length of the valid UTF-8 sequence at text[at] (1 to 4) and its code
// point, or 0 when the bytes there are not valid UTF-8.
size_t Sequence(const std::string& text, size_t at, uint32_t* code) {
  unsigned char c = static_cast<unsigned char>(text[at]);
  size_t length;
  uint32_t value;
  if (c < 0x80) {
    *code = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    value = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    value = c & 0x07;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
      (value >= 0xD800 && value <= 0xDFFF))
    return 0;
  *code = value;
  return length;
}

void Escape(unsigned char byte, std::string* out) {
  char text[8];
  snprintf(text, sizeof text, "\\x%02X", byte);
  *out += text;
}

}  // namespace

std::string TerminalSafe(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    uint32_t code = 0;
    size_t length = Sequence(text, at, &code);
    bool control = code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F);
    if (length == 0 || control) {
      Escape(static_cast<unsigned char>(text[at]), &out);
      ++at;
      continue;
    }
    out.append(text, at, length);
    at += length;
  }
  return out;
}

std::string ValidUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    uint32_t code = 0;
    size_t length = Sequence(text, at, &code);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
      continue;
    }
    out.append(text, at, length);
    at += length;
  }
  return out;
}

namespace {

// A field a spreadsheet would run as a formula: it starts with "=", "+",
// "-" or "@" and is not a plain number (a negative value stays a number).
bool LooksLikeFormula(const std::string& text) {
  // A lone sign ("-" for a row that did not run) is no formula.
  if (text.size() < 2 || strchr("=+-@", text[0]) == nullptr) return false;
  char* end = nullptr;
  strtod(text.c_str(), &end);
  const bool number = end != text.c_str() && *end == '\0' && text.find_first_of("xXnNiI") == std::string::npos;
  return !number;
}

}  // namespace

std::string CsvField(const std::string& text) {
  std::string safe = TerminalSafe(text);
  // A device's text is never run by the spreadsheet that opens the export:
  // a formula-like field is kept as text with a leading apostrophe.
  if (LooksLikeFormula(safe)) safe = "'" + safe;
  if (safe.find_first_of(",\"") == std::string::npos) return safe;
  std::string out = "\"";
  for (char c : safe) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}
