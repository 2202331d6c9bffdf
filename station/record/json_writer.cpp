// Bounded JSON writer with UTF-8 repair.
#include "record/json_writer.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

// Returns the byte length of one well-formed UTF-8 sequence at text, or 0 when it is malformed or
// cut short by available. For example, E0 A0 80 gives 3, E0 9F 80 gives 0 because its second byte
// is below A0, and E2 82 with only 2 bytes available gives 0.
size_t Utf8SequenceLength(const unsigned char* text, size_t available) {
  if (available == 0) return 0;
  const unsigned char lead = text[0];
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;  // a continuation byte, C0, C1 or F5 to FF
  }
  if (available < length) return 0;
  if (text[1] < low || text[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (text[i] < 0x80 || text[i] > 0xBF) return 0;
  }
  return length;
}

// The buffer starts as an empty string. A capacity of 0 is left untouched, and every write then
// overflows.
JsonWriter::JsonWriter(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {
  if (capacity_ > 0) buffer_[0] = 0;
}

// Writes all or nothing: with a capacity of 8 and a length of 5 there is room for 2 bytes, so a
// 3-byte put sets overflow_. After that every later put is dropped, so the buffer holds a
// terminated prefix.
void JsonWriter::Put(const char* bytes, size_t count) {
  if (overflow_) return;
  // One byte always stays free for the terminator.
  if (capacity_ == 0 || count > capacity_ - 1 - length_) {
    overflow_ = true;
    return;
  }
  memcpy(buffer_ + length_, bytes, count);
  length_ += count;
  buffer_[length_] = 0;
}

// Handles the separator and order rules before each value. At top level, any earlier output means
// a second value. In an object, a value must follow a Key. In an array, every item after the first
// gets a comma.
void JsonWriter::BeforeValue() {
  if (depth_ == 0) {
    if (length_ > 0) misuse_ = true;  // one top-level value only
    return;
  }
  if (isObject_[depth_ - 1]) {
    if (!afterKey_) misuse_ = true;  // a value in an object needs its key
    afterKey_ = false;
    return;
  }
  if (hasItems_[depth_ - 1]) PutChar(',');
  hasItems_[depth_ - 1] = true;
}

void JsonWriter::Key(const char* key) {
  // In an object the comma goes before the key rather than the value, and afterKey_ makes
  // BeforeValue skip it for the value.
  if (depth_ == 0 || !isObject_[depth_ - 1] || afterKey_ || key == nullptr) {
    misuse_ = true;
    return;
  }
  if (hasItems_[depth_ - 1]) PutChar(',');
  hasItems_[depth_ - 1] = true;
  WriteString(key, strlen(key));
  PutChar(':');
  afterKey_ = true;
}

void JsonWriter::Open(char bracket, bool isObject) {
  // BeforeValue runs before the depth check, so a refused open still uses up the pending key or
  // comma.
  BeforeValue();
  if (depth_ >= kMaxDepth) {
    misuse_ = true;
    return;
  }
  PutChar(bracket);
  isObject_[depth_] = isObject;
  hasItems_[depth_] = false;
  ++depth_;
}

void JsonWriter::Close(char bracket, bool isObject) {
  // A close is refused when the bracket kind does not match the open one, or when a key is still
  // waiting for its value.
  if (depth_ == 0 || isObject_[depth_ - 1] != isObject || afterKey_) {
    misuse_ = true;
    return;
  }
  --depth_;
  PutChar(bracket);
}

void JsonWriter::BeginObject() { Open('{', true); }
void JsonWriter::EndObject() { Close('}', true); }
void JsonWriter::BeginArray() { Open('[', false); }
void JsonWriter::EndArray() { Close(']', false); }

bool JsonWriter::String(const char* text) {
  // A null text is written as the JSON null.
  if (text == nullptr) {
    Null();
    return true;
  }
  return String(text, strlen(text));
}

bool JsonWriter::String(const char* text, size_t length) {
  BeforeValue();
  return WriteString(text, length);
}

// Returns false when any byte was replaced. It skips BeforeValue, so Key can use it for key text.
bool JsonWriter::WriteString(const char* text, size_t length) {
  bool exact = true;
  PutChar('"');
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < length && !overflow_) {
    const unsigned char c = bytes[i];
    if (c == '"' || c == '\\') {
      const char escaped[2] = {'\\', static_cast<char>(c)};
      Put(escaped, 2);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      switch (c) {
        case '\n': Put("\\n", 2); break;
        case '\r': Put("\\r", 2); break;
        case '\t': Put("\\t", 2); break;
        default:
          snprintf(escaped, sizeof escaped, "\\u%04x", c);
          Put(escaped, 6);
      }
      ++i;
    } else if (c < 0x80) {
      PutChar(static_cast<char>(c));
      ++i;
    } else {
      const size_t sequence = Utf8SequenceLength(bytes + i, length - i);
      if (sequence == 0) {
        // Only the first byte of a bad sequence is replaced, and scanning resumes at the next
        // byte, so each stray byte gives one U+FFFD.
        Put("\xEF\xBF\xBD", 3);  // U+FFFD for one stray byte
        exact = false;
        ++i;
      } else {
        Put(text + i, sequence);
        i += sequence;
      }
    }
  }
  PutChar('"');
  return exact;
}

void JsonWriter::Base64(const unsigned char* data, size_t length) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  BeforeValue();
  PutChar('"');
  for (size_t i = 0; i < length && !overflow_; i += 3) {
    const uint32_t b0 = data[i];
    // Bytes past the end are taken as zero, so a final group of 2 bytes yields 3 digits and one
    // '=', and a group of 1 byte yields 2 digits and "==".
    const uint32_t b1 = i + 1 < length ? data[i + 1] : 0;
    const uint32_t b2 = i + 2 < length ? data[i + 2] : 0;
    const uint32_t group = b0 << 16 | b1 << 8 | b2;
    const char out[4] = {kDigits[(group >> 18) & 63], kDigits[(group >> 12) & 63],
                         i + 1 < length ? kDigits[(group >> 6) & 63] : '=', i + 2 < length ? kDigits[group & 63] : '='};
    Put(out, 4);
  }
  PutChar('"');
}

void JsonWriter::Integer(int64_t value) {
  BeforeValue();
  char text[32];
  const int n = snprintf(text, sizeof text, "%" PRId64, value);
  Put(text, static_cast<size_t>(n));
}

void JsonWriter::Unsigned(uint64_t value) {
  BeforeValue();
  char text[32];
  const int n = snprintf(text, sizeof text, "%" PRIu64, value);
  Put(text, static_cast<size_t>(n));
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  if (value) Put("true", 4);
  else Put("false", 5);
}

void JsonWriter::Null() {
  BeforeValue();
  Put("null", 4);
}

void JsonWriter::Number(double value, int decimals) {
  // Infinity, NaN and a decimal count outside 0..17 are written as null instead.
  if (!std::isfinite(value) || decimals < 0 || decimals > 17) {
    Null();
    return;
  }
  BeforeValue();
  // %f prints in fixed notation, so a value near 1e308 takes over 300 digits before the point.
  char text[400];  // room for any finite double in %f
  const int n = snprintf(text, sizeof text, "%.*f", decimals, value);
  // Output that would not fit the scratch buffer marks the writer overflowed rather than writing a
  // truncated number.
  if (n < 0 || static_cast<size_t>(n) >= sizeof text) {
    overflow_ = true;
    return;
  }
  Put(text, static_cast<size_t>(n));
}
