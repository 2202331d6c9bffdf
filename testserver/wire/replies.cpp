/*
 * Builds the protocol's reply lines, each ending in CR LF, and reads a record reply back.
 * RecordReply writes stored, matched and known as three hex numbers after "200". ParseRecordReply
 * accepts only that shape, with one to eight digits per number.
 */
#include "testserver/wire/replies.h"

#include <cstdio>

#include "testserver/vocabulary/hex_text.h"

std::string StatusLine(int status) { return std::to_string(status) + "\r\n"; }

std::string ValueReply(uint64_t value, int digits) {
  char line[64];
  // digits sets the zero padding, so ValueReply(0x1702, 8) gives "200 0x00001702".
  snprintf(line, sizeof(line), "200 0x%0*llX\r\n", digits, static_cast<unsigned long long>(value));
  return line;
}

std::string RecordReply(const UploadResult& result) {
  char line[96];
  snprintf(line, sizeof line, "200 0x%X 0x%X 0x%X\r\n", static_cast<unsigned>(result.stored),
           static_cast<unsigned>(result.matched), result.known ? 1u : 0u);
  return line;
}

bool ParseRecordReply(const std::string& line, UploadResult* result) {
  uint64_t values[3] = {};
  size_t at = 0;
  if (line.compare(0, 4, "200 ") != 0) return false;
  at = 4;
  for (int k = 0; k < 3; ++k) {
    if (line.compare(at, 2, "0x") != 0) return false;
    size_t end = line.find(' ', at);
    // Only the third number may end the line, so a missing or extra space fails. known must be 0
    // or 1.
    if ((end == std::string::npos) != (k == 2)) return false;
    std::string digits = line.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
    if (!ParseHexDigits(digits, 1, 8, &values[k])) return false;
    at = end + 1;
  }
  if (values[2] > 1) return false;
  result->stored = static_cast<int>(values[0]);
  result->matched = static_cast<int>(values[1]);
  result->known = values[2] == 1;
  return true;
}
