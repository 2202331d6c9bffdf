// A small JSON writer into a caller's fixed buffer: objects, arrays, strings,
// integers, booleans and null, with commas placed for the caller. Strings are
// escaped and always come out as valid UTF-8: a byte that does not belong to
// a well-formed UTF-8 sequence is written as U+FFFD. Nothing is ever written
// past the buffer; once something did not fit, the writer stops and Ok()
// stays false.
#pragma once
#include <cstddef>
#include <cstdint>

class JsonWriter {
 public:
  JsonWriter(char* buffer, size_t capacity);

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next value inside an object.
  void Key(const char* key);
  // A string value from length bytes of text (which may hold any bytes).
  // Returns true when the text was valid UTF-8 and came out unchanged.
  bool String(const char* text, size_t length);
  bool String(const char* text);  // terminated text; null writes null
  // A string value holding the standard base64 form (with padding) of length
  // bytes: for bytes that must survive exactly.
  void Base64(const unsigned char* data, size_t length);
  void Integer(int64_t value);
  void Unsigned(uint64_t value);
  void Bool(bool value);
  void Null();
  // A number with a fixed count of decimals (0 to 17); null when the value is
  // not finite, since JSON has no NaN or infinity.
  void Number(double value, int decimals);

  // Everything fitted and every object and array was closed.
  bool Ok() const { return !overflow_ && !misuse_ && depth_ == 0; }
  bool Overflowed() const { return overflow_; }
  size_t Length() const { return length_; }
  const char* Data() const { return buffer_; }

 private:
  void BeforeValue();
  bool WriteString(const char* text, size_t length);
  void Put(const char* bytes, size_t count);
  void PutChar(char c) { Put(&c, 1); }
  void Open(char bracket, bool isObject);
  void Close(char bracket, bool isObject);

  static constexpr int kMaxDepth = 16;
  char* buffer_;
  size_t capacity_;
  size_t length_ = 0;
  bool overflow_ = false;
  bool misuse_ = false;
  int depth_ = 0;
  bool isObject_[kMaxDepth] = {};
  bool hasItems_[kMaxDepth] = {};
  bool afterKey_ = false;
};

// Length of the well-formed UTF-8 sequence at text[0..available), or 0 when
// the bytes there do not start one (overlong forms, surrogates and code
// points above U+10FFFF are not well formed).
size_t Utf8SequenceLength(const unsigned char* text, size_t available);

