// Query parameter parsing.
#include "testserver/dashboard/request_params.h"

#include "testserver/vocabulary/time_text.h"

namespace {

// An empty string is not a number, so an empty parameter can never pass as digits.
bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Any character that is not a hex digit of either case gives -1, which every caller treats as
// rejection.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

TimeUs StartOfDay(TimeUs now) {
  // Whole days times the day length gives that day's midnight.
  return DayOf(now) * kMicrosPerDay;
}

TimeUs StartOfWeek(TimeUs now) {
  // Day 0 has weekday 3, so its Monday is day -3. The outer "+ 7) % 7" keeps the weekday in 0..6
  // for days before 1970, where C++ % goes negative: day -5 gives (-2 + 7) % 7 = 5, so its Monday
  // is day -10.
  TimeUs day = StartOfDay(now) / kMicrosPerDay;
  // 1970-01-01 was a Thursday: day 0 has weekday 3 counted from Monday.
  TimeUs weekday = ((day + 3) % 7 + 7) % 7;
  return (day - weekday) * kMicrosPerDay;
}

bool ParseStationText(const std::string& text, uint32_t* station) {
  // Exactly eight hex digits in either case are required, so "1702" fails and "00001702" passes.
  if (text.size() != 8) return false;
  uint32_t value = 0;
  for (char c : text) {
    int digit = HexDigit(c);
    if (digit < 0) return false;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  *station = value;
  return true;
}

std::string Param(const QueryParams& params, const std::string& name) {
  auto found = params.find(name);
  return found == params.end() ? std::string() : found->second;
}

bool ReadWindow(const QueryParams& params, TimeUs now, int defaultDays, DataWindow* window, std::string* error) {
  DataWindow result;
  std::string since = Param(params, "since"), until = Param(params, "until"), station = Param(params, "station");
  if (!since.empty()) {
    // The comma expression stores the message and then returns false.
    if (!ParseTime(since, &result.since)) return *error = "bad since: expected ISO 8601 (YYYY-MM-DD)", false;
  } else if (defaultDays > 0) {
    // With 7 default days, since is today's midnight minus 6 days: seven calendar days including
    // today. Zero or fewer leaves since at its default, meaning from the beginning.
    result.since = StartOfDay(now) - static_cast<TimeUs>(defaultDays - 1) * kMicrosPerDay;
  }
  if (!until.empty()) {
    // Exclusive, as the command line's --until: "until=2026-12-12" ends at that midnight.
    if (!ParseTime(until, &result.until)) return *error = "bad until: expected ISO 8601 (YYYY-MM-DD)", false;
  }
  if (!station.empty()) {
    uint32_t value = 0;
    if (!ParseStationText(station, &value)) return *error = "bad station: eight hex digits such as 00001702", false;
    result.station = value;
  }
  *window = result;
  return true;
}

bool ReadInt(const QueryParams& params, const std::string& name, int64_t fallback, int64_t low, int64_t high,
             int64_t* value, std::string* error) {
  std::string text = Param(params, name);
  if (text.empty()) return *value = fallback, true;
  // Only plain digits are accepted, with no sign, and at most 12 of them, so std::stoll cannot
  // overflow before the range check.
  if (!AllDigits(text) || text.size() > 12) return *error = "bad " + name, false;
  int64_t parsed = std::stoll(text);
  if (parsed < low || parsed > high)
    return *error = name + " must lie in " + std::to_string(low) + ".." + std::to_string(high), false;
  *value = parsed;
  return true;
}

bool ParseDeviceKey(const std::string& text, uint64_t* value, bool* isMac) {
  // Up to 19 decimal digits always fit in uint64. Exactly 12 digits skip this branch and are read
  // below as a hex MAC, so "001122334455" is a MAC.
  if (AllDigits(text) && text.size() <= 19) {
    // 12 digits could be a MAC as well; serial numbers are shorter.
    if (text.size() != 12) {
      *value = std::stoull(text);
      *isMac = false;
      return true;
    }
  }
  // "0x" followed by at most 16 hex digits fits in 64 bits. A bare "0x" has size 2, misses this
  // branch, and then fails in the MAC loop at "x".
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && text.size() <= 18) {
    uint64_t parsed = 0;
    for (size_t i = 2; i < text.size(); ++i) {
      int digit = HexDigit(text[i]);
      if (digit < 0) return false;
      parsed = parsed * 16 + static_cast<uint64_t>(digit);
    }
    *value = parsed;
    *isMac = false;
    return true;
  }
  // ":" and "-" are dropped wherever they stand, and they may be mixed. What remains must be
  // exactly 12 hex digits.
  std::string hex;
  for (char c : text) {
    if (c == ':' || c == '-') continue;
    if (HexDigit(c) < 0) return false;
    hex += c;
  }
  if (hex.size() != 12) return false;
  uint64_t parsed = 0;
  for (char c : hex) parsed = parsed * 16 + static_cast<uint64_t>(HexDigit(c));
  *value = parsed;
  *isMac = true;
  return true;
}
